// The scheduled task's rules that need no Task Scheduler: the first day, the time read back, the
// escaping of what goes into the task's text. Runs natively and under Wine.
#include "services/renewal_task_definition.h"

#include <gtest/gtest.h>

#include "services/renewal_schedule_service.h"

namespace velmo::host {
namespace {

using namespace std::chrono;

// Counts from local midnight of the given day and applies no time zone, so the expected days do
// not depend on the machine's zone or clock.
local_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return local_days{year{y} / month{m} / day{d}} + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(RenewalTaskDefinition, FirstDayIsTheNextOccurrenceNeverOneInThePast) {
  struct Case {
    const char* what;
    local_seconds now;
    TimeOfDay time;
    const char* day;
  };
  const Case cases[] = {
      {"time still ahead today", at(2026, 3, 10, 6, 0), {7, 30}, "2026-03-10"},
      {"time passed today", at(2026, 3, 10, 8, 0), {7, 30}, "2026-03-11"},
      {"exactly now is already past", at(2026, 3, 10, 7, 30), {7, 30}, "2026-03-11"},
      {"one second before", at(2026, 3, 10, 7, 29, 59), {7, 30}, "2026-03-10"},
      {"midnight asked at 23:59", at(2026, 3, 10, 23, 59), {0, 0}, "2026-03-11"},
      {"end of a year", at(2026, 12, 31, 22, 0), {7, 30}, "2027-01-01"},
      {"end of February, leap year", at(2028, 2, 28, 9, 0), {7, 30}, "2028-02-29"},
      {"end of February, common year", at(2027, 2, 28, 9, 0), {7, 30}, "2027-03-01"},
      {"23:59 still ahead at 23:58", at(2026, 3, 10, 23, 58), {23, 59}, "2026-03-10"},
  };
  // A run counts as ahead only if it is strictly later than now: at 07:29:59 a 07:30 run is still
  // today, at 07:30:00 it moves to the next day.
  for (const auto& c : cases) {
    EXPECT_EQ(nextStartDay(c.now, c.time), c.day) << c.what;
    // The full stamp must be built on the same day as nextStartDay() gives, such as
    // 2026-03-11T07:30 when it is already 08:00 on the 10th.
    EXPECT_EQ(nextDailyRun(c.now, c.time), std::string(c.day) + "T" + formatTimeOfDay(c.time))
        << c.what;
  }
}

TEST(RenewalTaskDefinition, TimeReadBackFromAStartBoundary) {
  struct Case {
    const char* boundary;
    std::optional<TimeOfDay> time;
  };
  // Only the hour and minute are taken. Seconds, fractions and a zone suffix may follow but
  // convert nothing, so 21:05:00+01:00 stays 21:05.
  const Case cases[] = {
      {"2026-03-10T07:30:00", TimeOfDay{7, 30}},
      {"2026-03-10T23:59", TimeOfDay{23, 59}},
      {"2026-03-10T00:00:00.000", TimeOfDay{0, 0}},
      {"2026-03-10T21:05:00+01:00", TimeOfDay{21, 5}},
      {"2026-03-10T07:30:00Z", TimeOfDay{7, 30}},
      {"", std::nullopt},
      {"2026-03-10", std::nullopt},
      {"2026-03-10 07:30:00", std::nullopt},
      {"2026-03-10T24:00:00", std::nullopt},
      {"2026-03-10T07:60:00", std::nullopt},
      {"2026-03-10T7:30:000", std::nullopt},
      {"2026-03-10T-1:30:00", std::nullopt},
      {"abcd-ef-ghTij:kl:mn", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto time = timeOfStartBoundary(c.boundary);
    // Stops the test on a mismatch, so c.time is known to hold a value when it is read below.
    ASSERT_EQ(time.has_value(), c.time.has_value()) << c.boundary;
    if (time) {
      EXPECT_EQ(time->hour, c.time->hour) << c.boundary;
      EXPECT_EQ(time->minute, c.time->minute) << c.boundary;
    }
  }
}

TEST(RenewalTaskDefinition, TheDescriptionNamesTheTimeAndGivesItBack) {
  // The description doubles as storage for the time: what is written into the sentence must be
  // found again by timeOfDescription(), including the leading zeros of 00:00.
  for (const TimeOfDay time : {TimeOfDay{0, 0}, TimeOfDay{7, 30}, TimeOfDay{23, 59}}) {
    const std::string description = renewalTaskDescription(time);
    EXPECT_NE(description.find(formatTimeOfDay(time)), std::string::npos) << description;
    const auto back = timeOfDescription(description);
    ASSERT_TRUE(back.has_value()) << description;
    EXPECT_EQ(back->hour, time.hour);
    EXPECT_EQ(back->minute, time.minute);
  }
  // A description the user rewrote, or another program's, names no time.
  for (const char* other :
       {"", "Renouvelle chaque jour", "Renouvelle chaque jour à 7h30 les séries",
        "Renouvelle chaque jour à 24:00 les séries", "Sauvegarde à 07:30",
        "Renouvelle chaque jour à 07:3"}) {
    // Both the expected wording and a valid HH:MM are needed: another sentence with 07:30 is
    // refused, and so is the right sentence with 24:00 or with 07:3.
    EXPECT_FALSE(timeOfDescription(other).has_value()) << other;
  }
}

TEST(RenewalTaskDefinition, OnlyTimesOfOneDayAreValid) {
  struct Case {
    TimeOfDay time;
    bool valid;
  };
  // Values just outside each end are refused, not wrapped or clamped: 24:00 does not become 00:00,
  // and 07:60 does not become 08:00.
  const Case cases[] = {{{0, 0}, true},   {{23, 59}, true},     {{7, 30}, true},
                        {{24, 0}, false}, {{-1, 30}, false},    {{7, 60}, false},
                        {{7, -1}, false}, {{1000000, 0}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(validTimeOfDay(c.time), c.valid) << c.time.hour << ":" << c.time.minute;
  }
}

TEST(RenewalTaskDefinition, EscapingLeavesNoMarkupAndNoForbiddenCharacter) {
  EXPECT_EQ(xmlEscaped(R"(C:\Users\A&B <x> "q" 'a')"),
            R"(C:\Users\A&amp;B &lt;x&gt; &quot;q&quot; &apos;a&apos;)");
  EXPECT_EQ(xmlEscaped("Zoé – « séries »"), "Zoé – « séries »");
  // Its length from the array itself: a count by hand once read past the end.
  static constexpr char kControls[] =
      "a\x01"
      "b\x1f"
      "c\td\ne\rf\0g";
  // sizeof counts the closing NUL, hence the - 1. The explicit length keeps the NUL in the middle,
  // where a plain C string would end. Tab, line feed and carriage return stay because XML 1.0
  // allows them; the other controls are dropped.
  EXPECT_EQ(xmlEscaped(std::string(kControls, sizeof kControls - 1)), "abc\td\ne\rfg");
  // Text that already looks escaped is escaped again, so a parser gives back exactly the
  // characters that went in.
  EXPECT_EQ(xmlEscaped("&amp;"), "&amp;amp;");
}

TEST(RenewalTaskDefinition, OneTaskNamePerUser) {
  // The two identifiers differ only in their last digit, so the whole identifier has to go into
  // the name to keep two users' tasks apart.
  const std::string first = renewalTaskName("S-1-5-21-1-2-3-1001");
  const std::string second = renewalTaskName("S-1-5-21-1-2-3-1002");
  EXPECT_NE(first, second);
  EXPECT_EQ(first, "velmo – renouvellement des séries (S-1-5-21-1-2-3-1001)");
  // A backslash would make a folder of the scheduler's tree.
  EXPECT_EQ(first.find('\\'), std::string::npos);
}

}  // namespace
}  // namespace velmo::host
