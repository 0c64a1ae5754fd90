/*
 * Checks which recordings a plan with a keep limit hands over for deletion. beyondKeep first picks
 * the recordings that belong to the plan and are over, spares the newest ones up to the limit and
 * returns the rest, oldest first. Ownership goes by channel and title for a programme plan, and by
 * channel, clock time and an empty title for a time range plan.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "velmo/series/saved_plan.h"

namespace velmo::series {
namespace {

using test::kMinute;
using test::paris;

// At noon on the 20th, the show of the 19th is over and that of the 20th has not begun, so the
// latter takes none of the kept places.
const std::int64_t kNow = paris(2026, 1, 20, 12, 0);

SavedPlan quizPlan(int keep) {
  SavedPlan p;
  p.kind = PlanKind::kProgramme;
  p.channelId = "612";
  p.title = "Le Grand Quiz";
  p.after = "21:10";
  p.before = "22:50";
  p.keep = keep;
  return p;
}

BookedRecording on(int day, std::string title = "Le Grand Quiz - S1E1",
                   std::string channel = "612") {
  // The start matches the 21:10 of quizPlan, which the time range test relies on.
  const std::int64_t start = paris(2026, 1, day, 21, 10);
  return BookedRecording{"r" + std::to_string(day), std::move(channel), std::move(title), start,
                         start + 120 * kMinute,     5 * kMinute};
}

std::vector<std::string> ids(const std::vector<BookedRecording>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

TEST(Keep, OnlyRecordedBroadcastsBeyondTheNewestNAreDeletedOldestFirst) {
  // Recorded on the 12th, 13th, 14th, 19th; the 20th is on air; the 26th is to come; other
  // channels and titles are someone else's.
  const std::vector<BookedRecording> booked = {on(14),
                                               on(12),
                                               on(19),
                                               on(13),
                                               on(20),
                                               on(26),
                                               on(11, "Le Journal"),
                                               on(10, "Le Grand Quiz", "613")};
  struct Row {
    const char* behaviour;
    int keep;
    std::vector<std::string> expected;
  };
  // Four recordings count: 12, 13, 14 and 19. Keeping 2 spares 19 and 14 and returns 12 then 13,
  // although the input is not sorted. A limit of 0 turns deletion off instead of deleting
  // everything.
  const std::vector<Row> rows = {
      {"off", 0, {}},
      {"keep 2 of 4 recorded", 2, {"r12", "r13"}},
      {"keep 1", 1, {"r12", "r13", "r14"}},
      {"keep exactly what is recorded", 4, {}},
      {"keep more than there is", 10, {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(ids(beyondKeep(quizPlan(row.keep), booked, kNow)), row.expected) << row.behaviour;
}

TEST(Keep, ATimeRangePlanOwnsTheUntitledRecordingsAtItsClockTime) {
  SavedPlan range = quizPlan(1);
  range.kind = PlanKind::kTimeRange;
  range.title.clear();
  const std::vector<BookedRecording> booked = {on(12, ""), on(13, ""), on(14)};
  // The titled recording of the 14th is not the plan's. If it were counted, it would take the one
  // kept place and r13 would go too.
  EXPECT_EQ(ids(beyondKeep(range, booked, kNow)), std::vector<std::string>{"r12"});
  range.after = "21:00";
  EXPECT_TRUE(beyondKeep(range, booked, kNow).empty()) << "another clock time";
}

}  // namespace
}  // namespace velmo::series
