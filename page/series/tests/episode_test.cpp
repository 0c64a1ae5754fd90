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
  EXPECT_EQ(episodeKey("Quiz - S" + digits + "E1", "").size(),
            std::string("Quiz|S").size() + digits.size() + 2);
}

TEST(Episode, KeysTellEpisodesApart) {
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
