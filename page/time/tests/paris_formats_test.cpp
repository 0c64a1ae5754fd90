/*
 * Checks both directions of the Paris clock: newDate turns text into instants in milliseconds
 * since the epoch, and the formatters turn instants into French text or an ISO date. Tables of
 * literal inputs drive nearly all tests, and an entry's description is printed when it fails.
 * Functions given text return a result whose ok() has to be checked before value() is read, while
 * those given an instant are compared directly. The last test joins both directions by sending
 * pseudo-random text through newDate and back through dateToYYYYMMDD. No test leaves state for
 * another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.h"
#include "velmo/time/duration.h"
#include "velmo/time/formats.h"
#include "velmo/time/paris.h"
#include "velmo/time/tzif.h"

// Everything here is on the Paris clock and must not move with the machine's zone: the same
// expectations hold in every run.
namespace velmo::time {
namespace {

using test::utc;

// Accepted text is read as Paris wall time and the offset in force is taken off: 2026-01-05 19:00
// is in winter, so one hour less gives 18:00 UTC, or 1767636000000. The entries with +02:00 and
// -05:00 expect that same number, because a written offset does not shift the result.
TEST(NewDate, ReadsParisWallClockText) {
  struct Case {
    const char* what;
    const char* text;
    Instant expected;
  } cases[] = {
      {"a date alone is 00:00 Paris", "2026-01-05", 1767567600000},  // 2026-01-04T23:00Z
      {"space between date and time", "2026-01-05 19:00:00", 1767636000000},
      {"T between date and time", "2026-01-05T19:00:00", 1767636000000},
      {"minutes only", "2026-01-05 19:00", 1767636000000},
      {"a written offset is ignored", "2026-01-05T19:00+02:00", 1767636000000},
      {"a negative offset is ignored", "2026-01-05T19:00:00-05:00", 1767636000000},
      {"an offset without colon is ignored", "2026-01-05T19:00+0200", 1767636000000},
      {"an hour-only offset is ignored", "2026-01-05T19:00+02", 1767636000000},
      {"milliseconds are kept", "2026-01-05T19:00:00.250", 1767636000250},
      {"finer fractions are cut", "2026-01-05T19:00:00.2509", 1767636000250},
      {"summer time", "2026-07-05 02:00", 1783209600000},  // 2026-07-05T00:00Z
      {"spring gap: 02:30 becomes 03:30 summer time", "2026-03-29 02:30", 1774747800000},
      {"autumn repeat: the summer-time occurrence", "2026-10-25 02:30", 1792888200000},
      {"autumn, the hour after the repeat", "2026-10-25 03:00", 1792893600000},
      {"leap day", "2024-02-29 12:00", 1709204400000},
      {"before the epoch", "1969-12-31 23:00", -7200000},
      {"past the tz table (footer rule), spring gap", "2040-03-25 02:30", 2216251800000},
  };
  for (const auto& c : cases) {
    const auto instant = newDate(c.text);
    // The assertion ends the test at the first refused text, so value() below is not reached on an
    // error.
    ASSERT_TRUE(instant.ok()) << c.what << ": " << instant.error();
    EXPECT_EQ(instant.value(), c.expected)
        << c.what << ": got " << utc(instant.value()) << ", want " << utc(c.expected);
  }
}

// A numeric offset is ignored but a Z is refused, so text that claims to be UTC cannot pass as
// Paris time. An ignored offset must still be well formed and in range: +02:00 is accepted after a
// time, +25:00 is not.
TEST(NewDate, RefusesTextThatIsNoParisDate) {
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"UTC designator", "2026-01-05T19:00Z"},
      {"UTC designator with seconds", "2026-01-05 19:00:00Z"},
      {"UTC designator after a date", "2026-01-05Z"},
      {"empty", ""},
      {"words", "demain"},
      {"year only", "2026"},
      {"one-digit month and day", "2026-1-5"},
      {"hour without minutes", "2026-01-05T19"},
      {"one-digit hour", "2026-01-05 9:30"},
      {"no 29 February in 2026", "2026-02-29"},
      {"month 13", "2026-13-01"},
      {"day 0", "2026-01-00"},
      {"hour 24", "2026-01-05T24:00"},
      {"minute 60", "2026-01-05T19:60"},
      {"two spaces", "2026-01-05  19:00"},
      {"trailing space", "2026-01-05 19:00 "},
      {"empty fraction", "2026-01-05T19:00:00."},
      {"offset out of range", "2026-01-05T19:00+25:00"},
      {"offset after a date alone", "2026-01-05+01:00"},
      {"trailing text", "2026-01-05T19:00:00abc"},
  };
  for (const auto& c : cases) {
    const auto instant = newDate(c.text);
    EXPECT_FALSE(instant.ok()) << c.what << ": " << c.text;
    // EXPECT_FALSE does not stop the test, so the error is read only if there is one.
    if (!instant.ok()) {
      EXPECT_NE(instant.error().find("Date invalide"), std::string::npos);
    }
  }
}

// An instant comes back unchanged, down to its 123 milliseconds, and a clock gives its current
// instant. Neither can be malformed, so there is no ok() step here.
TEST(NewDate, OtherValueKinds) {
  EXPECT_EQ(newDate(Instant{1767636000123}), 1767636000123);
  const FixedClock clock(1767600300000);
  EXPECT_EQ(newDate(clock), 1767600300000);
}

// Both changes of 2026 happen at 01:00 UTC, and each is tested one millisecond before and exactly
// on the change. This pins the boundary: the instant of the change already belongs to the new
// season.
TEST(EstHeureHiver, WinterIsAnOffsetOfSixtyMinutes) {
  struct Case {
    const char* what;
    Instant instant;
    bool winter;
  } cases[] = {
      {"5 January 2026", 1767600300000, true},
      {"5 July 2026", 1783252800000, false},
      {"29 March 2026, last millisecond of winter", 1774745999999, true},
      {"29 March 2026, 01:00 UTC", 1774746000000, false},
      {"25 October 2026, last millisecond of summer", 1792889999999, false},
      {"25 October 2026, 01:00 UTC", 1792890000000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(estHeureHiver(c.instant), c.winter) << c.what;
}

// Most entries share 1767600300000, which is 08:05 UTC and so 09:05 in Paris, to make the shapes
// easy to compare. The rest pick names with accents or without a point, and hours where the Paris
// date or offset matters: 23:30 UTC on 4 January has to print as 5 January.
TEST(Formats, FrenchShapesOfEveryFormat) {
  struct Case {
    const char* what;
    Instant instant;
    Format format;
    const char* text;
  } cases[] = {
      // Monday 5 January 2026, 09:05 Paris.
      {"time, two-digit hour", 1767600300000, Format::kTime, "09:05"},
      {"weekday", 1767600300000, Format::kWeekday, "lundi"},
      {"month abbreviation with its point", 1767600300000, Format::kMonthShort, "janv."},
      {"long date, day without zero", 1767600300000, Format::kLongDate, "lundi 5 janvier 2026"},
      {"short date", 1767600300000, Format::kShortDate, "lun. 5 janv."},
      {"short date with year", 1767600300000, Format::kShortDateYear, "lun. 5 janv. 2026"},
      {"numeric date, two-digit day and month", 1767600300000, Format::kNumericDate, "05/01/2026"},
      {"long date and time", 1767600300000, Format::kLongDateTime, "lundi 5 janvier 2026 à 09:05"},
      {"date and time without weekday", 1767600300000, Format::kDateTimeNoWeekday,
       "5 janvier 2026 à 09:05"},
      // Other names and hours.
      {"23:00", 1767650400000, Format::kTime, "23:00"},
      {"midnight is 00:00", 1767654000000, Format::kTime, "00:00"},
      {"UTC evening is the next Paris day", 1767569400000, Format::kLongDate,
       "lundi 5 janvier 2026"},
      {"février abbreviated", 1769943600000, Format::kMonthShort, "févr."},
      {"mai has no point", 1778148000000, Format::kMonthShort, "mai"},
      {"août", 1785578400000, Format::kLongDate, "samedi 1 août 2026"},
      {"décembre, dimanche", 1798369200000, Format::kShortDateYear, "dim. 27 déc. 2026"},
      {"summer time hour", 1783252800000, Format::kTime, "14:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newIntlDateTimeFormat(c.instant, c.format), c.text)
        << c.what << " at " << utc(c.instant);
  }
}

TEST(Formats, FieldSetsNameTheirFormat) {
  using S = FieldStyle;
  // The formats are listed by hand, so a new one is not covered until it is added here.
  for (Format f : {Format::kTime, Format::kWeekday, Format::kMonthShort, Format::kLongDate,
                   Format::kShortDate, Format::kShortDateYear, Format::kNumericDate,
                   Format::kLongDateTime, Format::kDateTimeNoWeekday}) {
    // The round trip can hold only while no two of these formats share the same set of fields.
    EXPECT_EQ(formatOf(fieldsOf(f)), f);
    EXPECT_EQ(newIntlDateTimeFormat(1767600300000, fieldsOf(f)),
              newIntlDateTimeFormat(1767600300000, f));
  }
  // The time is asked for with numeric as well as 2-digit hour and minute.
  EXPECT_EQ(newIntlDateTimeFormat(1767600300000,
                                  DateTimeFields{.hour = S::kNumeric, .minute = S::kNumeric}),
            "09:05");
  // A set the page does not use still gets French names.
  EXPECT_EQ(
      newIntlDateTimeFormat(1767600300000, DateTimeFields{.month = S::kLong, .year = S::kNumeric}),
      "janvier 2026");
}

TEST(Formats, TextValuesAreReadAsParisTime) {
  const auto ok =
      newIntlDateTimeFormat(std::string_view("2026-01-05 09:05"), Format::kLongDateTime);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "lundi 5 janvier 2026 à 09:05");
  // The refusal of Z has to travel through the formatter as an error with a message, not come out
  // as formatted text.
  const auto bad = newIntlDateTimeFormat(std::string_view("2026-01-05T09:05Z"), Format::kTime);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
}

// The day turns at Paris midnight, which is 23:00 UTC in winter and 22:00 UTC in summer.
// 1767567599999 is one millisecond before it and still gives 4 January.
TEST(DateToYYYYMMDD, IsTheParisDate) {
  EXPECT_EQ(dateToYYYYMMDD(Instant{1767569400000}), "2026-01-05");  // 2026-01-04T23:30Z
  EXPECT_EQ(dateToYYYYMMDD(Instant{1767567599999}), "2026-01-04");  // 22:59:59.999Z
  EXPECT_EQ(dateToYYYYMMDD(Instant{1782856800000}), "2026-07-01");  // 2026-06-30T22:00Z, summer
  const auto text = dateToYYYYMMDD(std::string_view("2026-01-05 00:30"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "2026-01-05");
  // The day-first shape that kNumericDate writes is not accepted back as input.
  EXPECT_FALSE(dateToYYYYMMDD(std::string_view("05/01/2026")).ok());
}

// Partial minutes are dropped, not rounded: 3659.9 is one hour and 59.9 seconds and gives "1h".
// Minutes have two digits, hours are not padded and do not roll over into days. Zero, negative and
// non-finite values give "0h", but 45 seconds gives an empty text, so the two cases differ.
TEST(SecondsToReadableFormat, HoursThenMinutes) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {-5, "0h"},
      {0, "0h"},
      {45, ""},
      {60, "01min"},
      {600, "10min"},
      {3600, "1h"},
      {3660, "1h01min"},
      {5400, "1h30min"},
      {25 * 3600 + 60, "25h01min"},
      {3659.9, "1h"},
      {std::nan(""), "0h"},
      {std::numeric_limits<double>::infinity(), "0h"},
  };
  for (const auto& c : cases) EXPECT_EQ(secondsToReadableFormat(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace velmo::time

namespace velmo::time {
namespace {

TEST(NewDate, ArbitraryTextNeverCrashes) {
  // Texts built from the characters of dates: most are refused, none may crash or read past
  // the end; whatever is accepted must fall on the Paris date it names.
  std::uint32_t state = 12345;
  // A fixed seed and wrapping 32-bit arithmetic repeat the same texts in every run, so a failure
  // can be reproduced. The shift drops the low bits, which vary least in this kind of generator
  // and would otherwise weigh on the remainders taken below.
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const std::string_view alphabet = "0123456789-:T Z+.,";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // Even rounds start from a complete date, which is valid as it stands when nothing is
    // appended. Odd rounds start empty and are very unlikely to form a date.
    std::string text = i % 2 == 0 ? "2026-03-29" : "";
    const std::size_t length = next() % 24;
    for (std::size_t k = 0; k < length; ++k) text += alphabet[next() % alphabet.size()];
    const auto instant = newDate(text);
    if (!instant.ok()) {
      EXPECT_FALSE(instant.error().empty());
      continue;
    }
    ++accepted;
    // An accepted text has its date in the first ten characters. This holds even in the spring
    // gap, since 02:30 moves to 03:30 on the same day.
    EXPECT_EQ(dateToYYYYMMDD(instant.value()), text.substr(0, 10)) << text;
  }
  // Without this check, a parser that refused everything would pass the loop above.
  EXPECT_GT(accepted, 0);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    const std::size_t length = next() % 40;
    // The 24 is the number of characters in the literal and has to change with it. The parse
    // result is ignored because noise may happen to form a valid rule; only surviving the call
    // matters.
    for (std::size_t k = 0; k < length; ++k) text += "CESTM<>+-0123456789,./J:"[next() % 24];
    (void)PosixTz::parse(text);
  }
}

}  // namespace
}  // namespace velmo::time
