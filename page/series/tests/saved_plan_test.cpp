/*
 * Checks how saved plans are written to JSON, read back, merged into a list and turned into dated
 * time ranges. planIdentity gives a plan the id by which upsertPlan finds an earlier copy.
 * readPlans separates two kinds of failure: a text that is no plan list sets error and yields no
 * plans, while one bad plan adds a message to skipped and the others are kept. timeRangeCandidates
 * then expands a time range plan into one candidate per Paris day.
 */
#include "velmo/series/saved_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "velmo/series/candidates.h"

namespace velmo::series {
namespace {

using test::kHour;
using test::paris;

SavedPlan quizPlan() {
  SavedPlan p;
  p.kind = PlanKind::kProgramme;
  p.profile = "27";
  p.channelId = "612";
  p.channelName = "Comédie+";
  p.title = "Le Grand Quiz";
  p.after = "21:10";
  p.before = "22:50";
  p.margeBefore = 5;
  p.margeAfter = 20;
  p.weekdays = {1, 2};
  p.savedAt = 1767610800000;
  // The id is worked out from the other fields, so it is set last. A test that changes an
  // identifying field must compute it again.
  p.id = planIdentity(p);
  return p;
}

TEST(SavedPlans, ExportAndReadBackGiveTheSamePlans) {
  SavedPlan range = quizPlan();
  range.kind = PlanKind::kTimeRange;
  range.profile = 27;  // a numeric profile id stays a number
  range.title = "";
  range.after = "23:30";
  range.before = "01:00";
  range.weekdays = {};
  range.id = planIdentity(range);
  const std::vector<SavedPlan> plans = {quizPlan(), range};
  const auto back = readPlans(plansToJson(plans));
  EXPECT_TRUE(back.error.empty()) << back.error;
  EXPECT_TRUE(back.skipped.empty());
  // The comparison covers whole plans, so a field lost on the way out or back fails here.
  EXPECT_EQ(back.plans, plans);
  EXPECT_NE(plans[0].id, plans[1].id);
  EXPECT_TRUE(back.plans[1].profile.is_number());
}

TEST(SavedPlans, SavingTheSamePlanTwiceKeepsOneEntry) {
  std::vector<SavedPlan> plans;
  upsertPlan(plans, quizPlan());
  SavedPlan again = quizPlan();
  again.margeAfter = 30;  // margins are not part of what identifies the plan
  again.id = planIdentity(again);
  upsertPlan(plans, again);
  // The second save has the same id, so it replaces the first entry, and the new margin of 30 is
  // the one that stays.
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].margeAfter, 30);
}

TEST(SavedPlans, UnreadablePlansAreSkippedWithAMessageTheOthersKept) {
  const std::string good = planToJson(quizPlan()).dump();
  struct Row {
    const char* behaviour;
    std::string plan;
    const char* messagePart;
  };
  // Each broken plan has one fault that its message must name.
  const std::vector<Row> rows = {
      {"not an object", "42", "n'est pas un objet"},
      {"unknown kind", R"({"kind":"quotidien","profile":"1"})", "est inconnu"},
      {"no profile",
       R"({"kind":"programme","channelId":"1","channelName":"TF1","title":"A",)"
       R"("after":"20:00","before":"21:00"})",
       "profil"},
      {"title of the wrong type",
       R"({"kind":"programme","profile":"1","channelId":"1","channelName":"TF1","title":5,)"
       R"("after":"20:00","before":"21:00"})",
       "« title »"},
      {"clock time out of range",
       R"({"kind":"programme","profile":"1","channelId":"1","channelName":"TF1","title":"A",)"
       R"("after":"25:00","before":"21:00"})",
       "HH:MM"},
      {"margin out of range",
       R"({"kind":"programme","profile":"1","channelId":"1","channelName":"TF1","title":"A",)"
       R"("after":"20:00","before":"21:00","margeAfter":600})",
       "0 à 60"},
      {"week day out of range",
       R"({"kind":"horaire","profile":"1","channelId":"1","channelName":"TF1",)"
       R"("after":"20:00","before":"21:00","weekdays":[7]})",
       "0 (dimanche) à 6"},
      {"huge title",
       R"({"kind":"programme","profile":"1","channelId":"1","channelName":"TF1",)"
       R"("title":")" +
           std::string(5000, 'x') + R"(","after":"20:00","before":"21:00"})",
       "trop long"},
  };
  for (const auto& row : rows) {
    // The good plan comes first and the broken one second, so the message must say n° 2: plans are
    // counted from one. A bare list is accepted here, with no format or version around it.
    const auto read = readPlans("[" + good + "," + row.plan + "]");
    EXPECT_TRUE(read.error.empty()) << row.behaviour;
    ASSERT_EQ(read.plans.size(), 1u) << row.behaviour;
    EXPECT_EQ(read.plans[0], quizPlan()) << row.behaviour;
    ASSERT_EQ(read.skipped.size(), 1u) << row.behaviour;
    EXPECT_NE(read.skipped[0].find("La série n° 2"), std::string::npos) << read.skipped[0];
    EXPECT_NE(read.skipped[0].find(row.messagePart), std::string::npos)
        << row.behaviour << ": " << read.skipped[0];
  }
}

TEST(SavedPlans, FilesThatAreNotPlanListsAreRefusedWhole) {
  struct Row {
    const char* behaviour;
    std::string text;
    const char* messagePart;
  };
  const std::vector<Row> rows = {
      {"not JSON", "{\"format\":", "n'est pas une liste"},
      {"another program's JSON", R"({"events":[]})", "n'est pas une liste"},
      {"newer format", R"({"format":"velmo-series","version":2,"plans":[]})", "plus récente"},
      {"no version", R"({"format":"velmo-series","plans":[]})", "version"},
      {"plans not a list", R"({"format":"velmo-series","version":1,"plans":{}})", "« plans »"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), ""},
      {"invalid UTF-8", "[\"\xC3\"]", "n'est pas une liste"},
  };
  for (const auto& row : rows) {
    const auto read = readPlans(row.text);
    EXPECT_TRUE(read.plans.empty()) << row.behaviour;
    // An empty messagePart, used for the deep nesting row, leaves the outcome open: the text may
    // be refused whole or its one element skipped, as long as something is reported and no plan
    // comes out.
    if (row.messagePart[0] != '\0') {
      EXPECT_NE(read.error.find(row.messagePart), std::string::npos)
          << row.behaviour << ": " << read.error;
    } else {
      EXPECT_TRUE(!read.error.empty() || !read.skipped.empty()) << row.behaviour;
    }
  }
}

TEST(TimeRangeCandidates, OneRangePerParisDayAcrossTheSpringChange) {
  SavedPlan p = quizPlan();
  p.kind = PlanKind::kTimeRange;
  // The end is earlier on the clock than the start, so each range finishes on the next day.
  p.after = "23:30";
  p.before = "01:00";
  const auto from = paris(2026, 3, 27, 12, 0);
  const auto list = timeRangeCandidates(p, from, paris(2026, 3, 31, 0, 0));
  // The limit applies to starts: the range of 30 March begins before 31 March at midnight and is
  // kept whole, although it ends at 01:00, past the limit.
  ASSERT_EQ(list.size(), 4u);  // 27, 28, 29 and 30 March
  EXPECT_EQ(list[0].start, paris(2026, 3, 27, 23, 30));
  EXPECT_EQ(list[0].end, paris(2026, 3, 28, 1, 0));
  // The night of the change: 23:30 winter time to 01:00 summer time is 30 minutes shorter.
  EXPECT_EQ(list[1].end - list[1].start, 90 * 60);
  EXPECT_EQ(list[2].end - list[2].start, 90 * 60);
  // Days are stepped by the Paris calendar. Adding 72 hours to 27 March 23:30 would give 00:30 on
  // 31 March, since the clocks went forward in between.
  EXPECT_EQ(list[3].start, paris(2026, 3, 30, 23, 30));
  // A range is not a broadcast of the guide, so it has no diffusion id.
  EXPECT_TRUE(list[0].diffusionId.empty());
  EXPECT_TRUE(timeRangeCandidates(quizPlan(), from, from + 48 * kHour).empty())
      << "a programme plan has no ranges";
}

}  // namespace
}  // namespace velmo::series
