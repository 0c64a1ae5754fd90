#pragma once

#include <cstdint>

// Paris wall-clock arithmetic for the simulated guide. The operator schedules its programmes on
// the Paris clock, so a daily series keeps its 20:05 across the clock changes while its UTC
// instant moves by an hour.
namespace velmo::simulator {

struct CivilDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(int year, int month, int day);
CivilDate civilFromDays(std::int64_t days);
// 0 = Sunday .. 6 = Saturday.
int weekdayFromDays(std::int64_t days);

// Paris offset from UTC at an instant (seconds since the epoch), in seconds: 3600 or 7200,
// from the tz database.
int parisOffsetSeconds(std::int64_t utcSeconds);

// A Paris wall-clock reading, given as seconds counted as if it were UTC, turned into an
// instant. The repeated autumn hour gives the earlier instant; a reading inside the spring gap
// moves forward by the gap, as the page reads such times.
std::int64_t parisInstant(std::int64_t wallSeconds);

// The Paris calendar day (days since 1970-01-01) and the second of that day at an instant.
std::int64_t parisDay(std::int64_t utcSeconds);
int parisSecondOfDay(std::int64_t utcSeconds);

// The instant of Paris midnight starting the given day.
std::int64_t parisMidnight(std::int64_t day);

}  // namespace velmo::simulator
