/*
 * Tests three layers of zone handling: the evaluator of POSIX rule strings, the parser of binary
 * TZif data, and the step from wall time to UTC. Times are whole seconds built with at(), not the
 * milliseconds of an Instant. The embedded Paris bytes are parsed intact, then cut short or
 * altered to see them refused. The zone's transition table and its footer rule are also compared
 * with each other, so a mistake in either shows up as a disagreement.
 */
#include "velmo/time/tzif.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "velmo/time/civil.h"
#include "velmo/time/paris.h"

namespace velmo::time::detail {
// Declared by hand, so type and namespace have to match the definition. The array has no known
// length here, which is why its size is a separate constant.
extern const std::uint8_t kParisTzif[];
extern const std::size_t kParisTzifSize;
}  // namespace velmo::time::detail

namespace velmo::time {
namespace {

// Counts seconds for the calendar fields without applying any offset. The caller decides the
// meaning: UTC in most tables, wall time in the first column of the ResolveWallSeconds cases.
std::int64_t at(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return wallSeconds({y, mo, d, h, mi, s, 0, 0});
}

// Two pointers in braces select the vector's range constructor, so this returns a fresh copy of
// the data.
std::vector<std::uint8_t> parisBytes() {
  return {detail::kParisTzif, detail::kParisTzif + detail::kParisTzifSize};
}

struct PosixCase {
  const char* what;
  const char* rule;
  std::int64_t utc;
  // Seconds to add to UTC, positive to the east. The rule text has the opposite sign: CET-1 means
  // +3600.
  std::int32_t offset;
  // Follows the rule's second name, not the larger offset: IST-1GMT0 expects true at offset 0 in
  // January.
  bool dst;
};

// A change time is local to the offset in force before it. In the EU rule, October's /3 is 03:00
// summer time, less two hours, so 01:00 UTC. The US rule gives no time and falls back to 02:00,
// which at five hours behind is 07:00 UTC. J60 skips 29 February and is 1 March in every year,
// while a plain 59 counts from zero and lands on 29 February in a leap year.
TEST(PosixTz, OffsetsFollowTheRule) {
  const PosixCase cases[] = {
      {"EU rule, last second of winter", "CET-1CEST,M3.5.0,M10.5.0/3", at(2026, 3, 29, 0, 59, 59),
       3600, false},
      {"EU rule, first second of summer", "CET-1CEST,M3.5.0,M10.5.0/3", at(2026, 3, 29, 1), 7200,
       true},
      {"EU rule, last second of summer", "CET-1CEST,M3.5.0,M10.5.0/3", at(2026, 10, 25, 0, 59, 59),
       7200, true},
      {"EU rule, back to winter at 03:00 summer time", "CET-1CEST,M3.5.0,M10.5.0/3",
       at(2026, 10, 25, 1), 3600, false},
      {"week 5 is the last week when the month has four", "CET-1CEST,M3.5.0,M10.5.0/3",
       at(2027, 3, 28, 1), 7200, true},
      {"US rule, second Sunday of March", "EST5EDT,M3.2.0,M11.1.0", at(2026, 3, 8, 7), -14400,
       true},
      {"US rule, before the change", "EST5EDT,M3.2.0,M11.1.0", at(2026, 3, 8, 6, 59, 59), -18000,
       false},
      {"southern hemisphere, summer across New Year", "NZST-12NZDT,M9.5.0,M4.1.0/3",
       at(2026, 1, 1, 0), 46800, true},
      {"southern hemisphere, winter", "NZST-12NZDT,M9.5.0,M4.1.0/3", at(2026, 7, 1, 0), 43200,
       false},
      {"quoted names and half hours", "<+0330>-3:30", at(2026, 7, 1, 0), 12600, false},
      {"negative transition time: Saturday 23:00 local", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
       at(2026, 3, 29, 1), -3600, true},
      {"negative transition time, the second before", "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
       at(2026, 3, 29, 0, 59, 59), -7200, false},
      {"standard time above summer time (negative saving)", "IST-1GMT0,M10.5.0,M3.5.0/1",
       at(2026, 1, 15, 12), 0, true},
      {"negative saving, summer months", "IST-1GMT0,M10.5.0,M3.5.0/1", at(2026, 7, 15, 12), 3600,
       false},
      {"Julian day without leap day: J60 is 1 March", "AAA3BBB,J60/2,J300/2", at(2024, 3, 1, 5),
       -7200, true},
      {"Julian day, the day before", "AAA3BBB,J60/2,J300/2", at(2024, 2, 29, 12), -10800, false},
      {"zero-based day of the year counts the leap day", "AAA3BBB,59/2,299/2", at(2024, 2, 29, 5),
       -7200, true},
  };
  for (const auto& c : cases) {
    const auto tz = PosixTz::parse(c.rule);
    ASSERT_TRUE(tz.ok()) << c.what << ": " << tz.error();
    const LocalTimeType type = tz.value().typeAt(c.utc);
    EXPECT_EQ(type.utOffset, c.offset) << c.what;
    EXPECT_EQ(type.isDst, c.dst) << c.what;
  }
}

// Nearly every entry breaks one thing: a missing offset, a name that is too short, month 13, week
// 6, weekday 7, a start without an end. J0 is refused because J days count from 1.
TEST(PosixTz, RefusesMalformedRules) {
  for (const char* bad : {"", "CET", "C-1", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0",
                          "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "<CET-1",
                          "CET-1CEST,M3.5.0,M10.5.0/3 trailing", "CET-99", "CET-1CEST,J0,J10"}) {
    const auto tz = PosixTz::parse(bad);
    EXPECT_FALSE(tz.ok()) << bad;
    if (!tz.ok()) {
      EXPECT_FALSE(tz.error().empty());
    }
  }
}

TEST(TzifZone, ReadsTheEmbeddedParisFile) {
  const auto zone = TzifZone::parse(parisBytes());
  ASSERT_TRUE(zone.ok()) << zone.error();
  EXPECT_EQ(zone.value().footer(), "CET-1CEST,M3.5.0,M10.5.0/3");
  // The library's own zone is the same file.
  EXPECT_EQ(parisZone().transitions(), zone.value().transitions());
}

// The cases straddle the two sources of an offset: the table up to 2037, and the footer's rule
// after it. The older years show why the table is needed, since the rule knows neither the
// September change of 1990 nor a 1970 without summer time.
TEST(TzifZone, ParisHistoryAndFutureOffsets) {
  struct Case {
    const char* what;
    std::int64_t utc;
    std::int32_t offset;
  } cases[] = {
      {"1990 summer time ended on the last Sunday of September", at(1990, 9, 30, 0, 59, 59), 7200},
      {"1990 winter time from 01:00 UTC", at(1990, 9, 30, 1), 3600},
      {"1996 onward: last Sunday of October", at(1996, 10, 27, 0, 59, 59), 7200},
      {"1970: no summer time then", at(1970, 7, 1, 12), 3600},
      {"2026 summer", at(2026, 7, 5, 12), 7200},
      {"2037, the last year of the table", at(2037, 10, 25, 0, 59, 59), 7200},
      {"2040, past the table: the footer's rule", at(2040, 3, 25, 1), 7200},
      {"2040, the moment before", at(2040, 3, 25, 0, 59, 59), 3600},
      {"2100 autumn, the footer's rule", at(2100, 10, 31, 1), 3600},
  };
  for (const auto& c : cases) EXPECT_EQ(parisZone().offsetAt(c.utc), c.offset) << c.what;
}

TEST(TzifZone, FooterRuleAgreesWithEveryTransitionOfTheTableSince1996) {
  // The table (written by zic) and the POSIX rule (evaluated here) are two routes to the same
  // changes; agreeing on every change from 1996 to 2037 pins the rule evaluator.
  const auto rule = PosixTz::parse(parisZone().footer());
  ASSERT_TRUE(rule.ok());
  int compared = 0;
  for (const std::int64_t t : parisZone().transitions()) {
    // Earlier changes do not follow the footer's rule; in 1990, for instance, summer time ended in
    // September.
    if (t < at(1996, 1, 1, 0)) continue;
    // Both sides of each change are compared, so a rule that switches a second early or late is
    // caught.
    EXPECT_EQ(rule.value().offsetAt(t - 1), parisZone().offsetAt(t - 1)) << t;
    EXPECT_EQ(rule.value().offsetAt(t), parisZone().offsetAt(t)) << t;
    ++compared;
  }
  // 42 years with two changes each make 84. The lower bound keeps the test from passing on an
  // empty or short table.
  EXPECT_GE(compared, 80);  // two changes a year, 1996 to 2037
}

TEST(TzifZone, BrokenFilesGiveErrorsNotCrashes) {
  const auto bytes = parisBytes();
  // Every truncation of the real file.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const auto zone = TzifZone::parse(std::span(bytes.data(), n));
    EXPECT_FALSE(zone.ok()) << "prefix of " << n << " bytes";
  }
  // Corrupted fields: magic, version 1, a huge count, an unknown type index, unordered times.
  auto corrupt = [&](std::size_t offset, std::uint8_t value) {
    auto copy = bytes;
    copy[offset] = value;
    return TzifZone::parse(copy);
  };
  EXPECT_FALSE(corrupt(0, 'X').ok());
  EXPECT_FALSE(corrupt(4, 0).ok());
  EXPECT_FALSE(corrupt(32, 0xff).ok());  // timecnt of the first header
  // The second header starts after the first (32-bit) body; its type indexes follow the times.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
  };
  const std::uint32_t timecnt = u32(32);
  const std::uint32_t typecnt = u32(36);
  const std::uint32_t charcnt = u32(40);
  const std::uint32_t isstd = u32(24);
  const std::uint32_t isut = u32(20);
  // In the first body a change takes 5 bytes, a 4-byte time and a 1-byte type index. A type record
  // takes 6, a leap-second record 8, and each of the last two indicators 1.
  const std::size_t v1Body = timecnt * 5 + typecnt * 6 + charcnt + u32(28) * 8 + isstd + isut;
  const std::size_t second = 44 + v1Body;
  // Confirms that the computed position really is the start of the second header; the corruptions
  // below would otherwise hit arbitrary bytes.
  ASSERT_EQ(bytes[second], 'T');
  // Times take 8 bytes each in the second body. Using the first header's count here relies on both
  // bodies holding the same number of changes.
  EXPECT_FALSE(corrupt(second + 44 + timecnt * 8, 200).ok());  // type index out of range
  {
    auto copy = bytes;  // the third change at the same time as the second
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(second + 44 + 8), 8,
                copy.begin() + static_cast<std::ptrdiff_t>(second + 44 + 16));
    EXPECT_FALSE(TzifZone::parse(copy).ok());
  }
  EXPECT_FALSE(corrupt(bytes.size() - 1, 'x').ok());  // footer without its newline
}

// In the gap, the offset before the change applies: 02:30 less one hour is 01:30 UTC, which reads
// 03:30 in summer time. In the repeated hour, 02:30 could be 00:30 or 01:30 UTC, and the earlier
// is taken. Wall times 02:00 and 03:00 on the spring day both give 01:00 UTC, so the mapping
// cannot be reversed there.
TEST(ResolveWallSeconds, GapMovesForwardAndRepeatTakesTheEarlier) {
  const auto offset = [](std::int64_t t) { return parisZone().offsetAt(t); };
  struct Case {
    const char* what;
    std::int64_t wall;
    std::int64_t utc;
  } cases[] = {
      {"ordinary winter time", at(2026, 1, 5, 19), at(2026, 1, 5, 18)},
      {"inside the spring gap: 02:30 becomes 03:30 summer time", at(2026, 3, 29, 2, 30),
       at(2026, 3, 29, 1, 30)},
      {"start of the gap", at(2026, 3, 29, 2), at(2026, 3, 29, 1)},
      {"end of the gap", at(2026, 3, 29, 3), at(2026, 3, 29, 1)},
      {"repeated autumn hour: the summer-time occurrence", at(2026, 10, 25, 2, 30),
       at(2026, 10, 25, 0, 30)},
      {"after the repeated hour", at(2026, 10, 25, 3), at(2026, 10, 25, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveWallSeconds(c.wall, offset), c.utc) << c.what;
}

}  // namespace
}  // namespace velmo::time
