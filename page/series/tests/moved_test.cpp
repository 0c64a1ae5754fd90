#include "velmo/series/moved.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace velmo::series {
namespace {

using test::kHour;
using test::kMinute;
using test::paris;

const std::int64_t kNow = paris(2026, 1, 5, 12, 0);
const std::int64_t kBooked = paris(2026, 1, 12, 21, 10);

Candidate entry(std::string title, std::int64_t start, std::string channel = "612") {
  return Candidate{"d" + std::to_string(start), std::move(channel), std::move(title), start,
                   start + 90 * kMinute};
}

BookedRecording recording(std::int64_t start = kBooked, std::string title = "Le Grand Quiz") {
  return BookedRecording{"r" + std::to_string(start), "612",      std::move(title), start,
                         start + 110 * kMinute,       5 * kMinute};
}

TEST(Moved, ABroadcastFoundAtAnotherTimeOfTheSameEveningIsMoved) {
  struct Row {
    const char* behaviour;
    std::vector<Candidate> guide;
    std::int64_t expectedStart;  // 0: not moved
  };
  const std::vector<Row> rows = {
      {"still at its time",
       {entry("Film", kBooked - 2 * kHour), entry("Le Grand Quiz", kBooked)},
       0},
      {"moved 35 minutes later",
       {entry("Film", kBooked), entry("Le Grand Quiz", kBooked + 35 * kMinute)},
       kBooked + 35 * kMinute},
      {"moved an hour earlier",
       {entry("Le Grand Quiz", kBooked - kHour), entry("Film", kBooked)},
       kBooked - kHour},
      {"the nearest of two candidates wins",
       {entry("Le Grand Quiz", kBooked + 3 * kHour), entry("Le Grand Quiz", kBooked + kHour)},
       kBooked + kHour},
      {"same title on another channel is another programme",
       {entry("Film", kBooked), entry("Le Grand Quiz", kBooked + kHour, "613")},
       0},
      {"same title a day later is another broadcast",
       {entry("Film", kBooked), entry("Le Grand Quiz", kBooked + 24 * kHour)},
       0},
      {"a title that differs by its episode is not the same",
       {entry("Film", kBooked), entry("Le Grand Quiz - S1E2", kBooked + kHour)},
       0},
      {"no guide of that channel around the old time: nothing concluded",
       {entry("Le Grand Quiz", kBooked + 5 * kHour)},
       0},
  };
  for (const auto& row : rows) {
    const auto moved = findMoved({recording()}, row.guide, kNow);
    if (row.expectedStart == 0) {
      EXPECT_TRUE(moved.empty()) << row.behaviour;
    } else {
      ASSERT_EQ(moved.size(), 1u) << row.behaviour;
      EXPECT_EQ(moved[0].now.start, row.expectedStart) << row.behaviour;
      EXPECT_EQ(moved[0].recording.id, recording().id) << row.behaviour;
    }
  }
}

TEST(Moved, PastRecordingsRangesAndNewTimesAlreadyBookedAreLeftAlone) {
  const std::vector<Candidate> guide = {entry("Film", kBooked),
                                        entry("Le Grand Quiz", kBooked + kHour)};
  EXPECT_TRUE(findMoved({recording()}, guide, kBooked + 1).empty()) << "already started";
  EXPECT_TRUE(findMoved({recording(kBooked, "")}, guide, kNow).empty()) << "a time range";
  // The new time is already recorded by another task: nothing to re-book.
  const BookedRecording newOne{
      "r2", "612", "Le Grand Quiz", kBooked + kHour, kBooked + kHour + 100 * kMinute, 0};
  EXPECT_TRUE(findMoved({recording(), newOne}, guide, kNow).empty());
}

}  // namespace
}  // namespace velmo::series
