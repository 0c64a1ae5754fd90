/*
 * Checks how tokens are made, both from the system's random source and from fill functions the
 * tests pass in, which make a failed, constant or known draw repeatable. A refused draw comes back
 * as an empty optional, while a good one becomes lowercase hex.
 */
#include "services/unguessable_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace velmo::host {
namespace {

TEST(UnguessableToken, ComesFromTheSystemsGeneratorAsLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto token = unguessableToken();
    ASSERT_TRUE(token);
    EXPECT_TRUE(looksLikeToken(*token)) << *token;
    // insert reports false for a value already in the set, so one repeat among the 1000 draws
    // fails the test.
    EXPECT_TRUE(seen.insert(*token).second);
  }
}

TEST(UnguessableToken, AFailedOrBrokenDrawGivesNoTokenAndThrowsNothing) {
  const struct {
    const char* what;
    RandomFill fill;
  } cases[] = {
      {"the source fails", [](std::span<unsigned char>) { return false; }},
      // A broken hardware generator answers "success" with every bit set.
      {"all ones",
       [](std::span<unsigned char> out) {
         std::fill(out.begin(), out.end(), 0xff);
         return true;
       }},
      {"all zeros",
       [](std::span<unsigned char> out) {
         std::fill(out.begin(), out.end(), 0x00);
         return true;
       }},
      {"no source", nullptr},
  };
  for (const auto& [what, fill] : cases) {
    std::optional<std::string> token;
    EXPECT_NO_THROW(token = unguessableToken(fill)) << what;
    EXPECT_FALSE(token) << what;
  }
}

// Multiplying the index by 17 gives bytes 0x00, 0x11, 0x22 up to 15 * 17 = 0xff, so a skipped or
// reordered byte shows in the 32 digits expected.
TEST(UnguessableToken, EncodesEveryByteOfTheDraw) {
  const auto token = unguessableToken([](std::span<unsigned char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 17);
    return true;
  });
  EXPECT_EQ(token, "00112233445566778899aabbccddeeff");
}

TEST(UnguessableToken, TheSystemFillFillsWhatItIsGiven) {
  unsigned char buffer[64];
  std::memset(buffer, 0, sizeof buffer);
  ASSERT_TRUE(systemRandomFill(buffer));
  // The buffer was zeroed first, so a nonzero byte must come from the fill; 64 random bytes all
  // being zero is too unlikely to matter.
  EXPECT_TRUE(std::any_of(std::begin(buffer), std::end(buffer), [](unsigned char b) { return b; }));
}

}  // namespace
}  // namespace velmo::host
