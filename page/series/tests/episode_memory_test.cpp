// Episodes remembered in the list and recognised again: long French descriptions, characters of
// several bytes, and the keys an older velmo stored, cut at 600 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"
#include "velmo/series/episode.h"
#include "velmo/series/fate.h"
#include "velmo/series/saved_plan.h"

namespace velmo::series {
namespace {

using test::kMinute;
using test::paris;

const std::int64_t kNow = paris(2026, 1, 5, 12, 0);
const std::int64_t kGuideEnd = paris(2026, 1, 18, 0, 0);

bool isUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t length = c < 0x80         ? 1
                               : (c >> 5) == 6  ? 2
                               : (c >> 4) == 14 ? 3
                               : (c >> 3) == 30 ? 4
                                                : 0;
    if (length == 0 || i + length > s.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// "é" is two bytes: 299 of them after "Quiz|" put byte 600 in the middle of one.
const std::string kSplitting = "Quiz|" + [] {
  std::string d;
  for (int i = 0; i < 400; ++i) d += "é";
  return d;
}();

std::string longFrenchDescription() {
  std::string d;
  while (d.size() < 2000)
    d +=
        "Les candidats de Marseille affrontent ceux de Besançon ; l'épreuve finale « à l'aveugle » "
        "départage les deux équipes. ";
  return d;
}

Candidate broadcast(const std::string& title, const std::string& description) {
  const std::int64_t start = paris(2026, 1, 12, 21, 10);
  return Candidate{"d1", "612", title, start, start + 50 * kMinute, description};
}

Fate judgedWith(const std::vector<std::string>& seen, const Candidate& c) {
  SlotRule rule;
  rule.newEpisodesOnly = true;
  rule.seenEpisodes = seen;
  return judge({c}, rule, {}, kNow, kGuideEnd)[0].fate;
}

TEST(EpisodeMemory, AnEpisodeRememberedIsRecognisedWhateverItsDescription) {
  struct Row {
    const char* behaviour;
    std::string title;
    std::string description;
    std::string otherTitle;  // another episode of the same series
    std::string otherDescription;
  };
  const std::vector<Row> rows = {
      {"a short description", "Quiz", "Spécial Lyon", "Quiz", "Spécial Lille"},
      {"a long French description", "Quiz", longFrenchDescription(), "Quiz",
       longFrenchDescription() + "."},
      {"a description cut inside a character at 600 bytes", "Quiz", kSplitting.substr(5), "Quiz",
       kSplitting.substr(5) + "."},
      {"a season and episode", "Quiz - S2E5", "", "Quiz - S2E6", ""},
      {"a very long title with its episode", std::string(700, 'Q') + " - S2E5", "",
       std::string(700, 'Q') + " - S2E6", ""},
  };
  for (const auto& row : rows) {
    SavedPlan plan;
    rememberEpisodes(plan, {episodeKey(row.title, row.description)});
    ASSERT_EQ(plan.seenEpisodes.size(), 1u) << row.behaviour;
    const std::string& stored = plan.seenEpisodes.front();
    EXPECT_TRUE(isUtf8(stored)) << row.behaviour;
    EXPECT_LE(stored.size(), 200u) << row.behaviour;
    // Through the file and back, as the next run reads it.
    const PlanList back = readPlans(plansToJson({[&] {
      SavedPlan p;
      p.profile = "p";
      p.channelId = "612";
      p.channelName = "TF1";
      p.title = "Quiz";
      p.after = "21:10";
      p.before = "22:00";
      p.seenEpisodes = plan.seenEpisodes;
      return p;
    }()}));
    ASSERT_EQ(back.plans.size(), 1u) << row.behaviour;
    EXPECT_EQ(judgedWith(back.plans[0].seenEpisodes, broadcast(row.title, row.description)),
              Fate::kAlreadyRecorded)
        << row.behaviour;
    EXPECT_EQ(
        judgedWith(back.plans[0].seenEpisodes, broadcast(row.otherTitle, row.otherDescription)),
        Fate::kToBook)
        << row.behaviour << ": another episode";
  }
}

TEST(EpisodeMemory, KeysStoredByTheFormerFormatAreStillRecognised) {
  const std::string description = longFrenchDescription();
  struct Row {
    const char* behaviour;
    std::string stored;  // as the former format wrote it
    std::string description;
  };
  const std::vector<Row> rows = {
      {"short, whole", "Quiz|Spécial Lyon", "Spécial Lyon"},
      {"long, cut at 600 bytes", ("Quiz|" + description).substr(0, 600), description},
      {"cut inside a character", kSplitting.substr(0, 600), kSplitting.substr(5)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(judgedWith({row.stored}, broadcast("Quiz", row.description)), Fate::kAlreadyRecorded)
        << row.behaviour;
    EXPECT_EQ(judgedWith({row.stored}, broadcast("Quiz", "Autre chose")), Fate::kToBook)
        << row.behaviour;
  }
}

TEST(EpisodeMemory, EitherSideComputesTheSameKey) {
  EXPECT_EQ(episodeKey("Quiz", longFrenchDescription()),
            episodeKey("Quiz", longFrenchDescription()));
  EXPECT_NE(episodeKey("Quiz", "a"), episodeKey("Quiz", "b"));
  EXPECT_NE(episodeKey("Quiz", "b"), episodeKey("Quizz", "b"));
  EXPECT_EQ(episodeKey("Quiz - S02E05", ""), "Quiz|S2E5") << "the readable form is kept";
}

// A series' remembered episodes are bounded in bytes, so that the largest list still fits in
// what the renewer and the host read; the oldest go first.
TEST(EpisodeMemory, WhatASeriesRemembersIsBoundedOldestFirst) {
  SavedPlan plan;
  std::vector<std::string> keys;
  for (int i = 0; i < 400; ++i)
    keys.push_back(episodeKey("Quiz", "Épisode " + std::to_string(i) + longFrenchDescription()));
  rememberEpisodes(plan, keys);
  std::size_t bytes = 0;
  for (const auto& k : plan.seenEpisodes) bytes += k.size() + 10;
  EXPECT_LE(bytes, kMaxSeenEpisodeBytes);
  ASSERT_FALSE(plan.seenEpisodes.empty());
  EXPECT_EQ(plan.seenEpisodes.back(), keys.back()) << "the newest is kept";
  EXPECT_EQ(std::find(plan.seenEpisodes.begin(), plan.seenEpisodes.end(), keys.front()),
            plan.seenEpisodes.end())
      << "the oldest went first";

  // Keys of the former format, long ones: the same bound holds.
  SavedPlan old;
  std::vector<std::string> longKeys;
  for (int i = 0; i < 200; ++i) longKeys.push_back(std::to_string(i) + std::string(590, 'x'));
  rememberEpisodes(old, longKeys);
  bytes = 0;
  for (const auto& k : old.seenEpisodes) bytes += k.size() + 10;
  EXPECT_LE(bytes, kMaxSeenEpisodeBytes);
  EXPECT_EQ(old.seenEpisodes.back(), longKeys.back());
}

// The largest list the reader accepts, every series full, stays under what is read back.
TEST(EpisodeMemory, TheFullestListFitsInWhatTheRenewerReads) {
  std::vector<SavedPlan> plans;
  for (int n = 0; n < 500; ++n) {
    SavedPlan p;
    p.id = "s" + std::to_string(n);
    p.profile = std::string(300, 'p');
    p.channelId = std::string(300, '6');
    p.channelName = std::string(300, 'T');
    p.title = std::string(300, 'Q');
    p.after = "21:10";
    p.before = "22:00";
    p.weekdays = {0, 1, 2, 3, 4, 5, 6};
    p.endsOn = "2026-12-31";
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i)
      keys.push_back(std::to_string(n * 1000 + i) + std::string(590, 'x'));
    rememberEpisodes(p, keys);
    plans.push_back(std::move(p));
  }
  EXPECT_LE(plansToJson(plans).size(), kMaxListBytes);
}

// A list written by another tool with more remembered episodes than the bound is read, its
// oldest episodes dropped, rather than its series skipped.
TEST(EpisodeMemory, AnOverfullSeriesIsReadWithItsNewestEpisodes) {
  std::string seen;
  for (int i = 0; i < 300; ++i)
    seen += std::string(i ? "," : "") + "\"Quiz|S1E" + std::to_string(i) + "\"";
  const PlanList read = readPlans(
      R"({"format":"velmo-series","version":1,"plans":[{"kind":"programme","profile":"p","channelId":"612","channelName":"TF1","title":"Quiz","after":"21:10","before":"22:00","seenEpisodes":[)" +
      seen + "]}]}");
  ASSERT_EQ(read.plans.size(), 1u) << (read.skipped.empty() ? read.error : read.skipped[0]);
  EXPECT_EQ(read.plans[0].seenEpisodes.back(), "Quiz|S1E299");
}

}  // namespace
}  // namespace velmo::series
