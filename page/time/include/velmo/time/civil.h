#pragma once

#include <cstdint>

namespace velmo::time {

// A wall-clock reading with no zone attached.
struct CivilDateTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 4;  // 0 = Sunday .. 6 = Saturday; filled in by readings, ignored on input

  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// Proleptic Gregorian calendar arithmetic on day counts since 1970-01-01.
std::int64_t daysFromCivil(std::int64_t year, int month, int day);
void civilFromDays(std::int64_t days, int& year, int& month, int& day);
bool isLeapYear(std::int64_t year);
int daysInMonth(std::int64_t year, int month);
int weekdayFromDays(std::int64_t days);  // 0 = Sunday

// Seconds of a wall-clock reading counted as if it were UTC (milliseconds ignored).
std::int64_t wallSeconds(const CivilDateTime& wall);
// The reading of `seconds` counted as if it were UTC (millisecond left 0).
CivilDateTime civilFromWallSeconds(std::int64_t seconds);

}  // namespace velmo::time
