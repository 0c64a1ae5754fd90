/*
 * Checks the calendar writer from the zone data up to the finished file. The first tests pin the
 * 2026 Paris changes and the VTIMEZONE text built from them; the later ones look for exact lines
 * in whole files produced by writeICalendar. Times are fixed epoch seconds and the stamp is passed
 * in, so no result depends on the current clock.
 */
#include "velmo/calendar/icalendar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmo/calendar/paris_vtimezone.h"

namespace velmo::calendar {
namespace {

// 2026-03-29 01:00 UTC and 2026-10-25 01:00 UTC: the Paris changes of 2026.
constexpr std::int64_t kSpring2026 = 1774746000;
// Clocks go from 03:00 back to 02:00 at this instant, so readings from 02:00 to 02:59 occur both
// in the hour before it and in the hour after.
constexpr std::int64_t kAutumn2026 = 1792890000;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// parisChanges steps a day at a time and then bisects, so comparing exact instants tests the
// bisection as well.
TEST(ParisChanges, FoundAtTheSecondTheZoneFileSays) {
  const auto changes = parisChanges(2026, 2026);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].at, kSpring2026);
  EXPECT_EQ(changes[0].offsetFrom, 3600);
  EXPECT_EQ(changes[0].offsetTo, 7200);
  EXPECT_TRUE(changes[0].toDaylight);
  EXPECT_EQ(changes[0].name, "CEST");
  EXPECT_EQ(changes[1].at, kAutumn2026);
  EXPECT_FALSE(changes[1].toDaylight);
  EXPECT_EQ(changes[1].name, "CET");
}

// Both changes fall at 01:00 UTC. Adding the old offset gives 02:00 in spring (+1 h) and 03:00 in
// autumn (+2 h).
TEST(ParisVtimezone, OnsetsAreWrittenInTheOffsetBeforeTheChange) {
  const auto lines = parisVtimezone(2026, 2026);
  std::string all;
  // The lines come without CRLF; joining them with a line feed lets one search check a whole
  // observance, including the order of its properties.
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("BEGIN:DAYLIGHT\nDTSTART:20260329T020000\nTZOFFSETFROM:+0100\n"
                     "TZOFFSETTO:+0200\nTZNAME:CEST\nEND:DAYLIGHT"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("BEGIN:STANDARD\nDTSTART:20261025T030000\nTZOFFSETFROM:+0200\n"
                     "TZOFFSETTO:+0100\nTZNAME:CET\nEND:STANDARD"),
            std::string::npos)
      << all;
}

// A time is ambiguous when the instant an hour earlier or later has the same Paris reading. Half
// an hour before the autumn change reads 02:30, and so does an hour later, so UTC is written. At
// the spring change the neighbours read 01:00 and 04:00, so 03:00 stays local.
TEST(WriteICalendar, EventTimesAreParisReadingsExceptInTheRepeatedHour) {
  struct Case {
    const char* name;
    std::int64_t start;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"winter evening", 1767643800, "DTSTART;TZID=Europe/Paris:20260105T211000"},
      {"summer evening", 1783278600, "DTSTART;TZID=Europe/Paris:20260705T211000"},
      {"just after the spring change", kSpring2026, "DTSTART;TZID=Europe/Paris:20260329T030000"},
      {"first 02:30 of the autumn day (summer) goes in UTC", kAutumn2026 - 1800,
       "DTSTART:20261025T003000Z"},
      {"second 02:30 of the autumn day (winter) goes in UTC", kAutumn2026 + 1800,
       "DTSTART:20261025T013000Z"},
  };
  for (const auto& c : cases) {
    const auto file =
        writeICalendar({CalendarEvent{"1", "T", "C", "", c.start, c.start + 3600}}, 0);
    // The CRLF makes the match cover the whole value. The zone block's own DTSTART lines carry
    // neither TZID nor Z, so they cannot match by accident.
    EXPECT_NE(file.find(std::string(c.expected) + "\r\n"), std::string::npos) << c.name << "\n"
                                                                              << file;
  }
}

TEST(WriteICalendar, OneEventPerRecordingWithStableDistinctUids) {
  // The third event ends before it starts; its start reads 01:40 on 6 January in Paris. Its empty
  // channel also leaves out LOCATION.
  const std::vector<CalendarEvent> events = {
      {"70001", "Les Héritiers - S2E14", "France 2", "", 1767643200, 1767646800},
      {"70002", "Le Grand Quiz", "TF1", "Suite, de la soirée; fin", 1767650000, 1767653600},
      {"a b/c", "Sans titre", "", "", 1767660000, 1767650000},
  };
  const auto file = writeICalendar(events, 1767600000);
  EXPECT_EQ(count(file, "BEGIN:VEVENT\r\n"), 3);
  EXPECT_EQ(count(file, "END:VEVENT\r\n"), 3);
  EXPECT_EQ(count(file, "BEGIN:VTIMEZONE\r\n"), 1);
  EXPECT_NE(file.find("UID:recording-70001@velmo\r\n"), std::string::npos);
  // Space and slash become their hex bytes, _20 and _2F.
  EXPECT_NE(file.find("UID:recording-a_20b_2Fc@velmo\r\n"), std::string::npos);
  EXPECT_NE(file.find("LOCATION:France 2\r\n"), std::string::npos);
  EXPECT_NE(file.find("DESCRIPTION:Suite\\, de la soirée\\; fin\r\n"), std::string::npos);
  EXPECT_NE(file.find("DTSTAMP:20260105T080000Z\r\n"), std::string::npos);
  // An end before the start is not written as a negative event, nor as an empty one: a
  // DTEND equal to DTSTART is invalid, so the event lasts a minute.
  EXPECT_NE(file.find("DTEND;TZID=Europe/Paris:20260106T014100\r\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("METHOD:"), std::string::npos) << "PUBLISH would need an organiser";
  EXPECT_EQ(file, writeICalendar(events, 1767600000)) << "same input, same file";
  EXPECT_EQ(eventUid("70001"), eventUid("70001"));
  // The underscore is itself escaped, so "a_20b" becomes a_5F20b and cannot collide with "a b",
  // which becomes a_20b.
  EXPECT_NE(eventUid("a b"), eventUid("a_20b"));
  EXPECT_EQ(file.substr(0, 17), "BEGIN:VCALENDAR\r\n");
  EXPECT_EQ(file.substr(file.size() - 15), "END:VCALENDAR\r\n");
}

TEST(WriteICalendar, NoRecordingGivesAnEmptyButValidCalendar) {
  const auto file = writeICalendar({}, 0);
  EXPECT_EQ(count(file, "BEGIN:VEVENT"), 0);
  // With no event there is no year span to describe, so the zone block is left out. Searching for
  // the bare word catches a stray BEGIN or END alike.
  EXPECT_EQ(count(file, "VTIMEZONE"), 0);
  EXPECT_NE(file.find("VERSION:2.0\r\n"), std::string::npos);
  EXPECT_NE(file.find("PRODID:"), std::string::npos);
}

}  // namespace
}  // namespace velmo::calendar
