#include "velmo/time/slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::time {
namespace {

using test::machineZone;
using test::paris;

std::vector<std::string> labels(const std::vector<TimeSlot>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(s.time);
  return out;
}

const std::vector<std::string> kWinter = {"01:00 – 07:00", "07:00 – 13:00", "13:00 – 19:00",
                                          "19:00 – 01:00"};
const std::vector<std::string> kSummer = {"02:00 – 08:00", "08:00 – 14:00", "14:00 – 20:00",
                                          "20:00 – 02:00"};

// Rules that read no clock but Paris's hold in every zone.

TEST(Slots, SlotRecordsOfBothSeasons) {
  const auto winter = tranchesHoraires(paris("2026-01-01 12:00"), paris("2026-01-20 12:00"));
  const auto summer = tranchesHoraires(paris("2026-07-01 12:00"), paris("2026-07-20 12:00"));
  ASSERT_EQ(labels(winter), kWinter);
  ASSERT_EQ(labels(summer), kSummer);
  for (const auto& s : winter) {
    EXPECT_EQ(s.timezone, "01:00");
    EXPECT_EQ(s.icon, ClockFace::kOneOClock);
  }
  for (const auto& s : summer) EXPECT_EQ(s.timezone, "02:00");
  EXPECT_EQ(summer[0].icon, ClockFace::kTwoOClock);
  EXPECT_EQ(summer[1].icon, ClockFace::kEightOClock);
  EXPECT_EQ(summer[2].icon, ClockFace::kTwoOClock);
  EXPECT_EQ(summer[3].icon, ClockFace::kEightOClock);
  // The separator is space, en dash, space, so labels split back into start and end.
  EXPECT_EQ(splitSlotLabel(kWinter[3]), std::make_pair(std::string("19:00"), std::string("01:00")));
  EXPECT_EQ(splitSlotLabel("19:00-01:00"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(freeSlot().time, "Programmation d'un créneau libre");
  EXPECT_EQ(freeSlot().icon, ClockFace::kFree);
}

TEST(Slots, SelectedUnixTimeIsTheSlotStartInParis) {
  Day winterDay;
  winterDay.iso = "2026-01-05";
  Day summerDay;
  summerDay.iso = "2026-07-05";
  struct Case {
    const char* what;
    std::optional<Day> day;
    const char* slot;
    std::optional<Timestamp> expected;
  } cases[] = {
      {"winter evening slot: 18:00 UTC", winterDay, "19:00 – 01:00", 1767636000},
      {"summer night slot: 00:00 UTC", summerDay, "02:00 – 08:00", 1783209600},
      {"no day", std::nullopt, "19:00 – 01:00", std::nullopt},
      {"no slot", winterDay, "", std::nullopt},
      {"free slot", winterDay, "Programmation d'un créneau libre", std::nullopt},
      {"a label that is not ours", winterDay, "soir", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(selectedUnixTime(c.day, c.slot), c.expected) << c.what;
  // Away from the clock changes every slot start lies on the operator's six-hour grid.
  for (const auto& label : kWinter) {
    EXPECT_EQ(*selectedUnixTime(winterDay, label) % (6 * 3600), 0) << label;
  }
}

TEST(Slots, SeasonOfTheChangeDayFollowsTheDaysInstant) {
  const Instant before = paris("2026-03-20 12:00");
  EXPECT_EQ(labels(tranchesHoraires(before, paris("2026-03-29 01:30"), true)), kWinter);
  EXPECT_EQ(labels(tranchesHoraires(before, paris("2026-03-29 12:00"), true)), kSummer);
  const std::optional<Day> none;
  EXPECT_TRUE(selectedDateEstHeureHiver(paris("2026-01-05 12:00"), none));
  EXPECT_FALSE(
      selectedDateEstHeureHiver(paris("2026-01-05 12:00"), dayOf(paris("2026-07-05 12:00"))));
}

TEST(Slots, IsFreeTime) {
  EXPECT_TRUE(isFreeTime("Programmation d'un créneau libre"));
  EXPECT_FALSE(isFreeTime("Programmation d’un créneau libre"));  // typographic apostrophe
  EXPECT_FALSE(isFreeTime(""));
  EXPECT_FALSE(isFreeTime("07:00 – 13:00"));
}

// The rules below read the local clock; their tables are written for a machine set to Paris
// time, where both clocks agree.

class ParisMachine : public testing::Test {
 protected:
  void SetUp() override {
    if (machineZone() != "Europe/Paris") GTEST_SKIP() << "written for TZ=Europe/Paris";
  }
};

TEST_F(ParisMachine, DayListAndNightWindow) {
  struct Case {
    const char* what;
    const char* now;
    const char* first;
  } cases[] = {
      {"summer 03:00: the list starts with yesterday", "2026-07-15 03:00", "2026-07-14"},
      {"summer 06:00 exactly: still yesterday", "2026-07-15 06:00", "2026-07-14"},
      {"summer 06:01: today", "2026-07-15 06:01", "2026-07-15"},
      {"summer 00:00: yesterday", "2026-07-15 00:00", "2026-07-14"},
      {"summer 23:59: today", "2026-07-15 23:59", "2026-07-15"},
      {"winter 00:30: before the winter night, today", "2026-01-15 00:30", "2026-01-15"},
      {"winter 01:00: yesterday", "2026-01-15 01:00", "2026-01-14"},
      {"winter 07:00: yesterday", "2026-01-15 07:00", "2026-01-14"},
      {"winter 07:01: today", "2026-01-15 07:01", "2026-01-15"},
  };
  for (const auto& c : cases) {
    const Instant now = paris(c.now);
    const auto list = dates(now, estHeureHiver(now));
    ASSERT_EQ(list.size(), 13u) << c.what;
    EXPECT_EQ(list.front().iso, c.first) << c.what;
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_EQ(list[i].date, local::addDays(list[i - 1].date, 1)) << c.what;
      EXPECT_EQ(local::timeHHMM(list[i].date), local::timeHHMM(now)) << "time of day kept";
    }
  }
}

TEST_F(ParisMachine, DayRecord) {
  const auto list = dates(paris("2026-01-30 12:00"), true);
  EXPECT_EQ(list[0], (Day{paris("2026-01-30 12:00"), 30, "vendredi", "JANV.",
                          "vendredi 30 janvier 2026", "2026-01-30"}));
  EXPECT_EQ(list[2].month, "FÉVR.") << "accented capital";
  EXPECT_EQ(list[2].formatted, "dimanche 1 février 2026");
  EXPECT_EQ(list[12].iso, "2026-02-11");
  EXPECT_EQ(dayOf(paris("2026-08-01 12:00")).month, "AOÛT");
  EXPECT_EQ(dayOf(paris("2026-12-01 12:00")).month, "DÉC.");
}

TEST_F(ParisMachine, SlotsOfToday) {
  struct Case {
    const char* what;
    const char* now;
    const char* day;
    std::vector<std::string> slots;
  } cases[] = {
      {"summer 15:30", "2026-07-15 15:30", "2026-07-15 15:30", {"14:00 – 20:00", "20:00 – 02:00"}},
      {"summer 14:30 also offers the slot that ended 30 minutes ago",
       "2026-07-15 14:30",
       "2026-07-15 14:30",
       {"08:00 – 14:00", "14:00 – 20:00", "20:00 – 02:00"}},
      {"winter 08:30",
       "2026-01-15 08:30",
       "2026-01-15 08:30",
       {"07:00 – 13:00", "13:00 – 19:00", "19:00 – 01:00"}},
      {"summer 03:00 (night): today offers all four", "2026-07-15 03:00", "2026-07-15 03:00",
       kSummer},
      {"summer 03:00 (night): yesterday offers its evening slot",
       "2026-07-15 03:00",
       "2026-07-14 03:00",
       {"20:00 – 02:00"}},
      {"a later day offers its four slots", "2026-07-15 23:00", "2026-07-16 23:00", kSummer},
      {"a past day offers only its evening slot",
       "2026-07-15 12:00",
       "2026-07-10 12:00",
       {"20:00 – 02:00"}},
      {"winter 23:30: only the evening slot is left",
       "2026-01-15 23:30",
       "2026-01-15 23:30",
       {"19:00 – 01:00"}},
      // Our choice: six hours before 00:00..00:59 is yesterday evening; nothing of today has
      // ended, so today keeps its four slots (the 01:00 slot starts within the hour).
      {"winter 00:30: today offers all four", "2026-01-15 00:30", "2026-01-15 00:30", kWinter},
      {"winter 00:59: today offers all four", "2026-01-15 00:59", "2026-01-15 00:59", kWinter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels(tranchesHoraires(paris(c.now), paris(c.day))), c.slots) << c.what;
  }
  // `all` skips only the filter of past slots.
  EXPECT_EQ(labels(tranchesHoraires(paris("2026-07-15 15:30"), paris("2026-07-15 15:30"), true)),
            kSummer);
  EXPECT_EQ(labels(tranchesHoraires(paris("2026-07-15 12:00"), paris("2026-07-10 12:00"), true)),
            std::vector<std::string>{"20:00 – 02:00"});
}

TEST_F(ParisMachine, ChosenDay) {
  const Instant now = paris("2026-07-15 03:00");
  const auto list = dates(now, false);
  const std::optional<Day> yesterday = list[0], today = list[1], none;
  EXPECT_FALSE(selectedDateIsToday(now, yesterday));
  EXPECT_TRUE(selectedDateIsToday(now, today)) << "the night plays no part";
  EXPECT_FALSE(selectedDateIsToday(now, none));
  EXPECT_EQ(labels(selectedDateTranchesHoraires(now, yesterday)),
            std::vector<std::string>{"20:00 – 02:00"});
  EXPECT_EQ(labels(selectedDateTranchesHoraires(now, none)), kSummer);

  // At 00:30 Paris, today's 19:00 slot starts at 19:00 of today.
  const Instant halfPastMidnight = paris("2026-01-15 00:30");
  const std::optional<Day> first = dates(halfPastMidnight, true).front();
  EXPECT_EQ(selectedUnixTime(first, "19:00 – 01:00"), toTimestamp(paris("2026-01-15 19:00")));
}

TEST_F(ParisMachine, FreeSlot) {
  const Instant now = paris("2026-01-15 10:15");
  const std::optional<Day> today = dayOf(now), tomorrow = dayOf(local::addDays(now, 1)), none;
  struct Case {
    const char* what;
    std::optional<Day> day;
    FreeTime free;
    bool valid;
  } cases[] = {
      {"starts now", today, {"10:15", "11:00"}, true},
      {"started a minute ago", today, {"10:14", "11:00"}, false},
      {"ends after midnight", today, {"23:30", "00:30"}, true},
      {"end equal to start", today, {"12:00", "12:00"}, true},
      {"one-digit hour", today, {"9:30", "11:00"}, false},
      {"end not typed", today, {"12:00", ""}, false},
      {"start not typed", today, {"", "12:00"}, false},
      {"minute 60", today, {"12:60", "13:00"}, false},
      {"hour 24 is no time", today, {"24:00", "01:00"}, false},
      {"hour 29 is no time", tomorrow, {"12:00", "29:00"}, false},
      {"23:59 is", tomorrow, {"23:59", "00:30"}, true},
      {"an earlier hour of another day", tomorrow, {"08:00", "09:00"}, true},
      {"no day chosen: only the shape counts", none, {"08:00", "09:00"}, true},
      {"text around", tomorrow, {" 08:00", "09:00"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validSelectedFreeTime(now, c.day, c.free), c.valid) << c.what;
  }
}

// In another zone the local clock and the Paris clock part: days and night follow the machine,
// names and seasons follow Paris.
class AucklandMachine : public testing::Test {
 protected:
  void SetUp() override {
    if (machineZone() != "Pacific/Auckland") GTEST_SKIP() << "written for TZ=Pacific/Auckland";
  }
};

TEST_F(AucklandMachine, ClocksStayApart) {
  // 2026-07-14T15:00Z: 03:00 on 15 July in Auckland (its winter), 17:00 on 14 July in Paris.
  const Instant now = 1784041200000;
  EXPECT_EQ(local::isoDate(now), "2026-07-15");
  EXPECT_EQ(local::timeHHMM(now), "03:00");
  EXPECT_FALSE(estHeureHiver(now)) << "Paris summer, whatever the machine's season";

  // 03:00 local is inside the summer night window, so the list steps back one local day.
  const auto list = dates(now, false);
  EXPECT_EQ(list[0].iso, "2026-07-14");
  EXPECT_EQ(list[0].day, 14);
  // The names are those of the same instant on the Paris clock: still 13 July there.
  EXPECT_EQ(list[0].formatted, "lundi 13 juillet 2026");
  EXPECT_EQ(list[1].iso, "2026-07-15");

  // Paris season and labels, local today: 15 July is today, the night gives all four slots.
  EXPECT_EQ(labels(tranchesHoraires(now, list[1].date)), kSummer);
  EXPECT_EQ(labels(tranchesHoraires(now, list[0].date)), std::vector<std::string>{"20:00 – 02:00"});

  // Choosing the local "today" gives the Paris start of that date's slot.
  EXPECT_TRUE(selectedDateIsToday(now, list[1]));
  EXPECT_EQ(selectedUnixTime(list[1], "02:00 – 08:00"), 1784073600);  // 2026-07-15T00:00Z

  // The free slot's "not before now" is Paris's now (17:00), though the machine reads 03:00.
  EXPECT_FALSE(validSelectedFreeTime(now, list[1], {"16:59", "18:00"}));
  EXPECT_TRUE(validSelectedFreeTime(now, list[1], {"17:00", "18:00"}));
}

}  // namespace
}  // namespace velmo::time
