/*
 * Checks queryValue, base64Decode and latin1ToUtf8 against fixed inputs. The first two run over
 * tables whose rows hold an input, the expected result and a reason that is printed on failure, so
 * a new case is one more row. std::nullopt in a row means the call must report nothing, which
 * differs from an empty text.
 */
#include "velmo/js/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmo::js {
namespace {

TEST(QueryValue, ReadsTheFirstMatchingKeyAsAFormValue) {
  struct Row {
    const char* address;
    std::optional<std::string> expected;
    const char* why;
  };
  const Row rows[] = {
      {"https://a.test/?renew=abc", "abc", "plain value"},
      {"https://a.test/?x=1&renew=a%2Bb+c", "a+b c", "percent and plus decoded"},
      {"https://a.test/?renew=1&renew=2", "1", "first of two"},
      {"https://a.test/?renew", "", "a key without value"},
      {"https://a.test/?re%6Eew=z", "z", "the key itself is decoded"},
      {"https://a.test/#?renew=z", std::nullopt, "a query inside the fragment is not one"},
      {"https://a.test/?a=1#renew=z", std::nullopt, "the fragment is cut off"},
      {"https://a.test/?renew=%zz%4", "%zz%4", "broken escapes stay as written"},
      {"https://a.test/", std::nullopt, "no query"},
      {"https://a.test/?&&renew=q&", "q", "empty pairs skipped"},
  };
  for (const Row& row : rows) EXPECT_EQ(queryValue(row.address, "renew"), row.expected) << row.why;
}

// "aGVsbG8" has 7 characters: the first four give 3 bytes and the other three give 2, which makes
// the 5 of "hello".
TEST(Base64Decode, FollowsAtob) {
  struct Row {
    const char* text;
    std::optional<std::string> expected;
    const char* why;
  };
  const Row rows[] = {
      {"aGVsbG8=", "hello", "padded"},
      {"aGVsbG8", "hello", "padding left out"},
      {" aGVs\nbG8= ", "hello", "white space ignored"},
      {"aGVsbG8==", std::nullopt, "too much padding"},
      {"a", std::nullopt, "a lone character"},
      {"a-b_", std::nullopt, "the URL alphabet is not atob's"},
      {"", "", "empty"},
      {"/w==", "\xff", "a byte above 127"},
  };
  for (const Row& row : rows) EXPECT_EQ(base64Decode(row.text), row.expected) << row.why;
}

TEST(Latin1ToUtf8, WidensEveryByteToOneCharacter) {
  EXPECT_EQ(latin1ToUtf8("a\xe9\xff"), "a\xc3\xa9\xc3\xbf");
  // The length is passed because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(latin1ToUtf8(std::string("\0x", 2)), std::string("\0x", 2));
}

}  // namespace
}  // namespace velmo::js
