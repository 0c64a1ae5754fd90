#include "velmo/time/local_calendar.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

// Written so that they hold in any machine zone: instants are built from local readings and the
// checks read local readings back. The zone's own changes are found by scanning its offsets.
namespace velmo::time {
namespace {

using test::utc;

CivilDateTime reading(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return {y, mo, d, h, mi, s, ms, 0};
}

struct Change {
  Instant at;  // first millisecond under the new offset
  int before;
  int after;
};

// The machine zone's offset changes in 2026, to the second.
std::vector<Change> changesIn2026() {
  std::vector<Change> changes;
  const Instant start = 1767225600000, end = 1798761600000;  // 2026 and 2027, 00:00 UTC
  for (Instant t = start; t < end; t += 3600000) {
    const int before = local::offsetSeconds(t), after = local::offsetSeconds(t + 3600000);
    if (before == after) continue;
    Instant lo = t, hi = t + 3600000;  // offset(lo) == before, offset(hi) == after
    while (hi - lo > 1000) {
      const Instant mid = lo + (hi - lo) / 2000 * 1000;
      (local::offsetSeconds(mid) == before ? lo : hi) = mid;
    }
    changes.push_back({hi, before, after});
  }
  return changes;
}

TEST(LocalCalendar, ReadingsRoundTripOnEveryHourOf2026) {
  for (Instant t = 1767225600000 + 123; t < 1798761600000; t += 3600000) {
    const CivilDateTime c = local::fields(t);
    const Instant back = local::fromFields(c);
    // Only the second pass through a repeated hour may come back as its earlier instant.
    if (back != t) {
      EXPECT_EQ(back, t - (local::offsetSeconds(back) - local::offsetSeconds(t)) * 1000LL)
          << utc(t);
      EXPECT_GT(local::offsetSeconds(back), local::offsetSeconds(t)) << utc(t);
    }
  }
}

TEST(LocalCalendar, ZoneChangesFollowOneRule) {
  const auto changes = changesIn2026();
  // Both zones the tests run in change twice a year.
  ASSERT_EQ(changes.size(), 2u);
  for (const Change& c : changes) {
    const std::int64_t jump = c.after - c.before;  // seconds
    // A reading halfway through the skipped or repeated span.
    const std::int64_t spanStart = c.at / 1000 + (jump > 0 ? c.before : c.after);
    const CivilDateTime middle = civilFromWallSeconds(spanStart + (jump > 0 ? jump : -jump) / 2);
    const Instant got = local::fromFields(middle);
    if (jump > 0) {
      // Skipped: moved forward by the gap, i.e. read with the offset before the change.
      EXPECT_EQ(got, (wallSeconds(middle) - c.before) * 1000) << "gap at " << utc(c.at);
      EXPECT_EQ(local::fields(got).hour * 60 + local::fields(got).minute,
                (middle.hour * 60 + middle.minute + jump / 60) % 1440);
    } else {
      // Repeated: the earlier instant, still under the offset before the change.
      EXPECT_EQ(got, (wallSeconds(middle) - c.before) * 1000) << "repeat at " << utc(c.at);
      EXPECT_LT(got, c.at);
    }
  }
}

TEST(LocalCalendar, AddDaysKeepsTheLocalTimeOfDayAcrossChanges) {
  for (const Change& c : changesIn2026()) {
    const CivilDateTime day = local::fields(c.at - 86400000LL);
    const Instant noonBefore = local::fromFields(reading(day.year, day.month, day.day, 12, 0));
    const Instant noonAfter = local::addDays(noonBefore, 2);
    EXPECT_EQ(local::hours(noonAfter), 12);
    EXPECT_EQ(local::minutes(noonAfter), 0);
    EXPECT_EQ(noonAfter - noonBefore, 2 * 86400000LL - (c.after - c.before) * 1000LL);
    EXPECT_EQ(local::addDays(noonAfter, -2), noonBefore);
  }
}

TEST(LocalCalendar, ArithmeticAndTexts) {
  const Instant t = local::fromFields(reading(2026, 12, 31, 23, 45, 10, 500));
  EXPECT_EQ(local::isoDate(t), "2026-12-31");
  EXPECT_EQ(local::numericDate(t), "31/12/2026");
  EXPECT_EQ(local::timeHHMM(t), "23:45");
  EXPECT_EQ(local::year(t), 2026);
  EXPECT_EQ(local::month(t), 12);
  EXPECT_EQ(local::day(t), 31);

  const Instant next = local::addDays(t, 1);
  EXPECT_EQ(local::isoDate(next), "2027-01-01") << "year carried";
  EXPECT_EQ(local::timeHHMM(next), "23:45");
  EXPECT_EQ(local::fields(next).millisecond, 500) << "milliseconds kept";
  EXPECT_EQ(local::isoDate(local::addDays(t, -31 - 30)), "2026-10-31") << "months of 30 and 31";

  EXPECT_EQ(local::timeHHMM(local::addHours(t, -6)), "17:45");
  EXPECT_EQ(local::isoDate(local::addHours(t, 1)), "2027-01-01");
  EXPECT_EQ(local::timeHHMM(local::addMinutes(t, 20)), "00:05");
  EXPECT_EQ(local::timeHHMM(local::setHours(t, 8)), "08:45");
  EXPECT_EQ(local::timeHHMM(local::setHours(t, 0, 0)), "00:00");
  EXPECT_EQ(local::isoDate(local::setHours(t, 0, 0)), "2026-12-31");
  EXPECT_EQ(local::timeHHMM(local::setMinutes(t, 5)), "23:05");
  EXPECT_EQ(local::fromFields(reading(2026, 13, 1, 0)), local::fromFields(reading(2027, 1, 1, 0)))
      << "month 13 is next January";
  EXPECT_EQ(local::fromFields(reading(2026, 3, 0, 0)), local::fromFields(reading(2026, 2, 28, 0)))
      << "day 0 is the last day of the month before";

  EXPECT_TRUE(local::sameDate(t, local::setHours(t, 0, 0)));
  EXPECT_FALSE(local::sameDate(t, next));
  EXPECT_FALSE(local::sameDate(t, local::fromFields(reading(2025, 12, 31, 23, 45))))
      << "same day and month, other year";
}

TEST(LocalCalendar, BeyondJanuary2038) {
  // Emscripten's time_t has 32 bits; the local clock must still read later instants.
  const Instant t = local::fromFields(reading(2040, 7, 14, 12, 30));
  EXPECT_EQ(local::isoDate(t), "2040-07-14");
  EXPECT_EQ(local::timeHHMM(t), "12:30");
  EXPECT_EQ(local::offsetSeconds(t),
            local::offsetSeconds(local::fromFields(reading(2012, 7, 14, 12, 30))));
  EXPECT_EQ(local::isoDate(local::addDays(t, 200)), "2041-01-30");
}

}  // namespace
}  // namespace velmo::time
