// The simulator's model without HTTP: Paris arithmetic against the C library's tz database, the
// guide's shape, broadcast identifiers, settings and the search's clock-time bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "velmo/simulator/guide.h"
#include "velmo/simulator/lineup.h"
#include "velmo/simulator/paris.h"
#include "velmo/simulator/search.h"
#include "velmo/simulator/settings.h"

namespace velmo::simulator {
namespace {

// Checks Paris time conversion, guide generation, title and clock-time search, and settings
// loading by calling them directly in one process. Most tests build a Guide from a seed, take a
// channel's day or a longer range from it, then compare the broadcasts with each other or feed one
// back into a lookup or search. Instants are UTC seconds, and the Paris helpers turn them into
// local days and times of day, so the guide and search tests rely on the arithmetic that the first
// tests establish. The instant below serves as a fixed "now" shared by several tests.
constexpr std::int64_t kMonday5Jan2026At20Paris = 1767639600;  // 19:00 UTC

TEST(Paris, OffsetAgreesWithTheTzDatabaseEveryHourFor2024To2031) {
  // glibc reads /usr/share/zoneinfo/Europe/Paris: an oracle independent of our rule.
  setenv("TZ", "Europe/Paris", 1);
  // localtime_r is not required to reread TZ, so the new zone has to be loaded explicitly before
  // the loop.
  tzset();
  const std::int64_t from = daysFromCivil(2024, 1, 1) * 86400;
  const std::int64_t to = daysFromCivil(2031, 12, 31) * 86400;
  // Counting gives a single failure at the end instead of one for each of about 140,000 half-hour
  // samples.
  int mismatches = 0;
  for (std::int64_t t = from; t < to; t += 1800) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    if (tm.tm_gmtoff != parisOffsetSeconds(t)) ++mismatches;
    // Checked separately from the offset, since a correct offset can still be reduced wrongly to a
    // time of day.
    if (parisSecondOfDay(t) != tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Paris, WallClockReadingsAroundTheChanges) {
  struct Row {
    const char* behaviour;
    int y, mo, d, h, mi;
    std::int64_t utc;
  };
  // In the spring row 02:30 does not exist: the expected 01:30 UTC reads as 03:30 in Paris. In the
  // autumn row 02:30 happens at both 00:30 and 01:30 UTC, and the first is expected.
  const Row rows[] = {
      {"winter reading", 2026, 1, 5, 20, 0, daysFromCivil(2026, 1, 5) * 86400 + 19 * 3600},
      {"summer reading", 2026, 7, 14, 22, 30,
       daysFromCivil(2026, 7, 14) * 86400 + 20 * 3600 + 1800},
      {"spring gap moves forward by an hour", 2026, 3, 29, 2, 30,
       daysFromCivil(2026, 3, 29) * 86400 + 1 * 3600 + 1800},
      {"repeated autumn hour takes the earlier instant", 2026, 10, 25, 2, 30,
       daysFromCivil(2026, 10, 25) * 86400 + 0 * 3600 + 1800},
      {"just after the autumn change", 2026, 10, 25, 3, 0,
       daysFromCivil(2026, 10, 25) * 86400 + 2 * 3600},
  };
  for (const Row& r : rows) {
    // The wall reading is encoded as if it were UTC; parisInstant then has to remove the offset,
    // one hour in winter and two in summer.
    const std::int64_t wall = daysFromCivil(r.y, r.mo, r.d) * 86400 + r.h * 3600 + r.mi * 60;
    EXPECT_EQ(parisInstant(wall), r.utc) << r.behaviour;
  }
  EXPECT_EQ(parisDay(kMonday5Jan2026At20Paris), daysFromCivil(2026, 1, 5));
  EXPECT_EQ(weekdayFromDays(daysFromCivil(2026, 1, 5)), 1);
}

TEST(Guide, EveryDayIsCoveredWithoutGapsAndWithTheKindsOfEntriesAClientMustHandle) {
  const Guide guide(1);
  // These totals run over all channels together, so a kind of entry need not occur on each
  // channel, only somewhere in the range.
  int crossingMidnight = 0, withoutDescription = 0, emptyPicture = 0, absentPicture = 0,
      withEpisode = 0, straddlingWindows = 0;
  // A month that holds the spring change, on every channel.
  const std::int64_t from = parisMidnight(daysFromCivil(2026, 3, 15));
  const std::int64_t to = parisMidnight(daysFromCivil(2026, 4, 10));
  for (const auto& channel : channels()) {
    const auto all = guide.overlapping(channel, from, to);
    // Stops here on an empty list, because front() and back() below need at least one element.
    ASSERT_FALSE(all.empty()) << channel.name;
    // The range may begin in the middle of a programme, so the first entry may start earlier than
    // the range, but never later.
    EXPECT_LE(all.front().start, from) << channel.name;
    EXPECT_GE(all.back().end, to) << channel.name;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Broadcast& b = all[i];
      EXPECT_GT(b.end, b.start) << channel.name << " " << b.title;
      EXPECT_LE(b.end - b.start, 240 * 60) << channel.name << " " << b.title;
      if (i + 1 < all.size()) {
        // Equality rules out overlaps as well as gaps.
        EXPECT_EQ(b.end, all[i + 1].start) << channel.name;
      }
      // The end is exclusive: a programme ending exactly at midnight has its last second in the
      // same day and does not count as crossing.
      if (parisDay(b.start) != parisDay(b.end - 1)) ++crossingMidnight;
      if (!b.description) ++withoutDescription;
      if (b.picture == PictureState::kEmpty) ++emptyPicture;
      if (b.picture == PictureState::kAbsent) ++absentPicture;
      if (withoutEpisodeSuffix(b.title) != b.title) ++withEpisode;
      // Integer division numbers the windows, so differing quotients mean the broadcast touches
      // more than one. The last second is used again, so ending on a boundary is not straddling.
      if (b.start / Guide::kWindow != (b.end - 1) / Guide::kWindow) ++straddlingWindows;
    }
  }
  EXPECT_GT(crossingMidnight, 0);
  EXPECT_GT(withoutDescription, 0);
  EXPECT_GT(emptyPicture, 0);
  EXPECT_GT(absentPicture, 0);
  EXPECT_GT(withEpisode, 0);
  EXPECT_GT(straddlingWindows, 0);
}

TEST(Guide, ADailySeriesKeepsItsParisTimeAcrossTheClockChange) {
  const Guide guide(7);
  const Channel& france2 = *findChannelById("201");
  // Thursday before and Thursday after the spring change: same grid, same Paris minutes.
  const auto before = guide.day(france2, daysFromCivil(2026, 3, 26));
  const auto after = guide.day(france2, daysFromCivil(2026, 4, 2));
  // Must hold before the loop, which uses one index for both days.
  ASSERT_EQ(before.size(), after.size());
  // Guards against a day without any episode title, where the series checks would never run and
  // the test would pass emptily.
  bool seriesSeen = false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(parisSecondOfDay(before[i].start), parisSecondOfDay(after[i].start));
    if (withoutEpisodeSuffix(before[i].title) != before[i].title) {
      seriesSeen = true;
      // Only the titles without their suffix are compared, which leaves the episode number free to
      // change between the weeks.
      EXPECT_EQ(withoutEpisodeSuffix(before[i].title), withoutEpisodeSuffix(after[i].title));
      EXPECT_EQ(after[i].start - before[i].start, 7 * 86400 - 3600);  // one hour less in UTC
    }
  }
  EXPECT_TRUE(seriesSeen);
}

TEST(Guide, IdentifiersLeadBackToTheirBroadcastAndNothingElse) {
  const Guide guide(3);
  const auto day = guide.day(*findChannelById("118"), daysFromCivil(2026, 1, 5));
  ASSERT_FALSE(day.empty());
  // A set drops duplicates, so matching sizes further down show that no two broadcasts of the day
  // share an identifier.
  std::set<std::int64_t> ids;
  for (const auto& b : day) {
    ids.insert(b.id);
    const auto again = guide.find(b.id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->title, b.title);
    EXPECT_EQ(again->start, b.start);
    EXPECT_EQ(again->end, b.end);
  }
  EXPECT_EQ(ids.size(), day.size());
  EXPECT_FALSE(guide.find(day.front().id + 60).has_value()) << "a start no programme has";
  EXPECT_FALSE(guide.find(0).has_value());
  EXPECT_FALSE(guide.find(-5).has_value());
  // The sum is 9991767639600: 999 sits above ten decimal digits that hold a start time.
  EXPECT_FALSE(guide.find(999 * 10000000000LL + 1767639600).has_value()) << "no such channel";
}

TEST(Guide, TheSeedDecidesTheProgrammes) {
  const Channel& m6 = *findChannelById("118");
  const auto day = daysFromCivil(2026, 1, 5);
  // Each call builds a new Guide, so equal strings show that the result does not depend on one
  // instance's state. Including the start makes a shifted schedule count as a difference too.
  auto titles = [&](std::uint64_t seed) {
    std::string all;
    for (const auto& b : Guide(seed).day(m6, day))
      all += b.title + "@" + std::to_string(b.start) + ";";
    return all;
  };
  EXPECT_EQ(titles(5), titles(5));
  EXPECT_NE(titles(5), titles(6));
}

TEST(Search, ClockBounds) {
  struct Row {
    const char* text;
    bool upper;
    // Minutes after midnight, or nullopt when the text must be refused.
    std::optional<int> minutes;
  };
  // The upper flag matters only for a bare hour: "20" gives 1200 as a lower bound and 1259 as an
  // upper one. Hours need two digits, so "2" is refused.
  const Row rows[] = {
      {"20:05", false, 20 * 60 + 5},
      {"20:05", true, 20 * 60 + 5},
      {"20", false, 20 * 60},
      {"20", true, 20 * 60 + 59},  // a whole hour covers the hour
      {"00", true, 59},
      {"23:59", true, 23 * 60 + 59},
      {"24", false, std::nullopt},
      {"20:60", false, std::nullopt},
      {"2", false, std::nullopt},
      {"20h05", false, std::nullopt},
      {"", false, std::nullopt},
      {"2005", false, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(parseClockBound(r.text, r.upper), r.minutes) << r.text;
}

TEST(Search, EpisodeSuffixOnlyAtTheEnd) {
  EXPECT_EQ(withoutEpisodeSuffix("Rue des Tilleuls - S2E14"), "Rue des Tilleuls");
  EXPECT_EQ(withoutEpisodeSuffix("Rue - S2E14 des Tilleuls"), "Rue - S2E14 des Tilleuls");
  EXPECT_EQ(withoutEpisodeSuffix("Rue des Tilleuls - S2"), "Rue des Tilleuls - S2");
}

TEST(Search, RangesPastMidnightWrap) {
  const Guide guide(1);
  const Channel& tf1 = *findChannelById("612");
  const std::int64_t now = kMonday5Jan2026At20Paris;
  // The programme that crosses midnight tonight, searched from its start to just after 00:00.
  const auto today = guide.day(tf1, parisDay(now));
  const Broadcast& late = today.back();
  const int minute = parisSecondOfDay(late.start) / 60;
  // Adding 100 and dropping the first digit pads to two digits: 5 becomes "105", then "05".
  const std::string after = std::to_string(100 + minute / 60).substr(1) + ":" +
                            std::to_string(100 + minute % 60).substr(1);
  const auto found = searchSame(guide, now, 11, "TF1", "same", late.title, after, "00:10");
  ASSERT_TRUE(found.success);
  // Without this an empty result would skip the loop and pass.
  EXPECT_FALSE(found.guide.empty());
  for (const auto& b : found.guide) {
    const int m = parisSecondOfDay(b.start) / 60;
    // The accepted range is in two pieces, from the programme's start to midnight and from 00:00
    // to 00:10, hence "or" rather than "and".
    EXPECT_TRUE(m >= minute || m <= 10) << m;
  }
}

TEST(Settings, SourcesAndTheirPrecedence) {
  const char* file = "/tmp/velmo-sim-settings-test.conf";
  FILE* f = std::fopen(file, "w");
  ASSERT_NE(f, nullptr);
  // Each key tests a different level: seed is also in the environment, profiles is in the
  // environment and a flag, and now is only here.
  std::fputs("# comment\nseed = 9\nprofiles = 2\nnow = 2026-01-05T19:00Z\n", f);
  std::fclose(f);
  const std::string settingsArg = std::string("--settings=") + file;
  const char* argv[] = {"sim", settingsArg.c_str(), "--profiles=4", "--tls=false"};
  // The list ends with a null pointer, as no count is passed for it, unlike argv.
  const char* env[] = {"VELMO_SIM_SEED=11", "VELMO_SIM_PROFILES=5", "OTHER=1", nullptr};
  const auto r = loadSettings(4, argv, env);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.settings.seed, 11u) << "the environment beats the file";
  EXPECT_EQ(r.settings.profiles, 4) << "a flag beats the environment";
  EXPECT_EQ(r.settings.fixedNow, kMonday5Jan2026At20Paris) << "the file is read";
  std::remove(file);
}

TEST(Settings, MalformedValuesAreRefusedWithTheirName) {
  const char* env[] = {nullptr};
  // Each argument is tried alone, paired with the text its error must contain. 30 February has the
  // right form but is no real date, and tls refuses "true" although the previous test passes
  // "false".
  const std::pair<const char*, const char*> rows[] = {
      {"--profiles=0", "profiles"},
      {"--operator-port=70000", "operator-port"},
      {"--error-rate=1.5", "error-rate"},
      {"--now=2026-02-30T10:00Z", "now"},
      {"--now=yesterday", "now"},
      {"--colour=blue", "colour"},
      {"--seed=-1", "seed"},
      {"positional", "positional"},
      {"--tls=true", "tls"},
  };
  for (const auto& [arg, name] : rows) {
    const char* argv[] = {"sim", arg};
    const auto r = loadSettings(2, argv, env);
    EXPECT_NE(r.error.find(name), std::string::npos) << arg << " -> " << r.error;
  }
}

}  // namespace
}  // namespace velmo::simulator
