/*
 * Checks that a title gives up its trailing season and episode number, and that the key built from
 * title and description tells episodes apart. The number decides the key when there is one;
 * otherwise the description does. The SHA-256 helper is tested on its own against fixed digests,
 * through an internal header.
 */
#include "velmo/series/episode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::series {
namespace {

TEST(Episode, TheSuffixIsDroppedOnlyWhenItIsWhole) {
  struct Row {
    std::string title;
    std::string expected;
  };
  // A suffix needs digits after both S and E and must end the title. One suffix goes per call:
  // "Urgences - S2E5 - S1E1" keeps its S2E5.
  const std::vector<Row> rows = {
      {"Urgences Marseille - S2E5", "Urgences Marseille"},
      {"Urgences Marseille - S12E105", "Urgences Marseille"},
      {"Urgences Marseille", "Urgences Marseille"},
      {"Urgences - S2E5 - S1E1", "Urgences - S2E5"},
      {"Urgences - S2E", "Urgences - S2E"},
      {"Urgences - SE5", "Urgences - SE5"},
      {"Urgences - S2E5 bonus", "Urgences - S2E5 bonus"},
      {" - S1E1", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(titleWithoutEpisode(row.title), row.expected) << row.title;
}

// A hostile title of tens of thousands of digits: read in one pass, no deep recursion.
TEST(Episode, AHugeSuffixIsReadWithoutCrashing) {
  const std::string digits(200000, '7');
  EXPECT_EQ(titleWithoutEpisode("Quiz - S" + digits + "E" + digits), "Quiz");
  EXPECT_EQ(titleWithoutEpisode("Quiz - S" + digits), "Quiz - S" + digits);
  EXPECT_EQ(episodeKey("Quiz - S" + digits + "E1", "").size(), 33u) << "a digest, never cut";
  // The two titles differ in their last digit alone, so a key built from a cut title would make
  // them equal.
  EXPECT_NE(episodeKey("Quiz - S" + digits + "E1", ""), episodeKey("Quiz - S" + digits + "E2", ""));
}

TEST(Episode, KeysTellEpisodesApart) {
  // Leading zeros do not count, and a numbered title ignores its description.
  EXPECT_EQ(episodeKey("Quiz - S02E05", ""), episodeKey("Quiz - S2E5", "autre résumé"));
  EXPECT_NE(episodeKey("Quiz - S2E5", ""), episodeKey("Quiz - S2E6", ""));
  EXPECT_NE(episodeKey("Quiz - S2E5", ""), episodeKey("Autre - S2E5", ""));
  EXPECT_EQ(episodeKey("Quiz - S0E0", ""), "Quiz|S0E0");
  EXPECT_EQ(episodeKey("Quiz", "Les candidats de Lyon"),
            episodeKey("Quiz", "Les candidats de Lyon"));
  EXPECT_NE(episodeKey("Quiz", "Les candidats de Lyon"), episodeKey("Quiz", "Ceux de Lille"));
  EXPECT_EQ(episodeKey("Quiz", ""), "") << "a bare title tells no episode";
}

}  // namespace
}  // namespace velmo::series

#include "../src/sha256.h"

namespace velmo::series {
namespace {

// The published test vectors, and lengths around the block and padding edges.
TEST(Episode, TheDigestIsSha256) {
  using detail::sha256Hex;
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // 55 bytes, one marker byte and the 8-byte length make exactly one 64-byte block. The 56-byte
  // message above is the first length to need a second one.
  EXPECT_EQ(sha256Hex(std::string(55, 'a')),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha256Hex(std::string(64, 'a')),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

}  // namespace
}  // namespace velmo::series
