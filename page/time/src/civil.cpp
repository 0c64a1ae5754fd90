/*
 * Converts between Gregorian dates, day counts from 1970-01-01 and second counts, using integer
 * arithmetic alone and no shared state. A reading becomes seconds by way of its day count; the way
 * back splits off whole days with floor division, so the time of day stays within 0..86399 even
 * before 1970. Both date conversions work on a year that begins in March, which puts the leap day
 * last.
 */
#include "velmo/time/civil.h"

namespace velmo::time {

namespace {

// Floor division and modulo for negative day and second counts.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so a negative inexact quotient is lowered by one:
  // floorDiv(-1, 86400) is -1, not 0.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

}  // namespace

// Howard Hinnant's days_from_civil: eras of 400 years starting on 1 March.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01: that date has era 4 and doe 135080, and
  // 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t doe = days - era * 146097;
  // Leap days are taken out before dividing by 365. Day 1460, a 29 February, gives 1459 / 365 = 3
  // and stays in its year; plain division would give 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

int weekdayFromDays(std::int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(floorMod(days + 4, 7));
}

std::int64_t wallSeconds(const CivilDateTime& wall) {
  return daysFromCivil(wall.year, wall.month, wall.day) * 86400 + wall.hour * 3600 +
         wall.minute * 60 + wall.second;
}

CivilDateTime civilFromWallSeconds(std::int64_t seconds) {
  const std::int64_t days = floorDiv(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  CivilDateTime c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  c.millisecond = 0;
  c.weekday = weekdayFromDays(days);
  return c;
}

}  // namespace velmo::time
