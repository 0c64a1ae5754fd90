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

// The whole evening read, as the renewer and the page ask it.
std::vector<GuideSpan> wholeEvening(std::string channel = "612") {
  return {GuideSpan{std::move(channel), kBooked - 6 * kHour, kBooked + 6 * kHour}};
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
  };
  for (const auto& row : rows) {
    const auto moved = findMoved({recording()}, row.guide, wholeEvening(), kNow);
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
  EXPECT_TRUE(findMoved({recording()}, guide, wholeEvening(), kBooked + 1).empty())
      << "already started";
  EXPECT_TRUE(findMoved({recording(kBooked, "")}, guide, wholeEvening(), kNow).empty())
      << "a time range";
  // The new time is already recorded by another task: nothing to re-book.
  const BookedRecording newOne{
      "r2", "612", "Le Grand Quiz", kBooked + kHour, kBooked + kHour + 100 * kMinute, 0};
  EXPECT_TRUE(findMoved({recording(), newOne}, guide, wholeEvening(), kNow).empty());
}

// Only a guide read whole around the booked time may say the broadcast is gone: a window that
// failed to load hides it, and the repeat a few hours later in the next window is not its new
// time.
TEST(Moved, NothingIsConcludedFromAGuideWithAHoleAroundTheBookedTime) {
  const std::vector<Candidate> repeatOnly = {entry("Le Grand Quiz", kBooked + 3 * kHour),
                                             entry("Film", kBooked + 5 * kHour)};
  struct Row {
    const char* behaviour;
    std::vector<GuideSpan> read;
  };
  const std::vector<Row> rows = {
      {"the window of the booked time failed, the next one loaded",
       {GuideSpan{"612", kBooked + 2 * kHour, kBooked + 8 * kHour}}},
      {"the windows before and after loaded, not the one in between",
       {GuideSpan{"612", kBooked - 6 * kHour, kBooked - kHour},
        GuideSpan{"612", kBooked + kHour, kBooked + 6 * kHour}}},
      {"the guide read stops two hours after the booked start",
       {GuideSpan{"612", kBooked - 6 * kHour, kBooked + 2 * kHour}}},
      {"another channel was read whole", wholeEvening("613")},
      {"nothing was read", {}},
  };
  for (const auto& row : rows)
    EXPECT_TRUE(findMoved({recording()}, repeatOnly, row.read, kNow).empty()) << row.behaviour;
  // The same guide read whole: the programme did move to that later time.
  EXPECT_EQ(findMoved({recording()}, repeatOnly, wholeEvening(), kNow).size(), 1u);
}

// Two booked recordings of the title and a single broadcast of it left: one of them moves there,
// the other stays undecided, so the broadcast is booked once and one old task only is replaced.
TEST(Moved, AMoveIsOneToOne) {
  const BookedRecording early = recording(kBooked - kHour);
  const BookedRecording late = recording(kBooked);
  const std::vector<Candidate> guide = {entry("Film", kBooked - kHour),
                                        entry("Le Grand Quiz", kBooked + 30 * kMinute)};
  const auto moved = findMoved({early, late}, guide, wholeEvening(), kNow);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].recording.id, late.id) << "the nearest recording takes it";
  EXPECT_EQ(moved[0].now.start, kBooked + 30 * kMinute);

  // Two recordings, two new broadcasts: each gets its own.
  const std::vector<Candidate> two = {entry("Le Grand Quiz", kBooked - 50 * kMinute),
                                      entry("Le Grand Quiz", kBooked + 30 * kMinute)};
  const auto both = findMoved({early, late}, two, wholeEvening(), kNow);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0].now.start, both[1].now.start);
}

}  // namespace
}  // namespace velmo::series
