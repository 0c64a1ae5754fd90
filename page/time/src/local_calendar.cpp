#include "velmo/time/local_calendar.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "velmo/time/tzif.h"

namespace velmo::time::local {

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// 28 Gregorian years between 1901 and 2099 hold exactly 7 leap days, so they start on the same
// weekday and weekday-based summer-time rules fall on the same dates.
constexpr std::int64_t kTwentyEightYears = 10227LL * 86400;

bool cReading(std::int64_t seconds, CivilDateTime& out) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  // The Windows C library's reentrant form (the renewer's Windows build).
  if (static_cast<std::int64_t>(t) != seconds || localtime_s(&tm, &t) != 0) return false;
#else
  if (static_cast<std::int64_t>(t) != seconds || localtime_r(&t, &tm) == nullptr) return false;
#endif
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  // A leap second (tm_sec 60) reads as the last second of the minute.
  out.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  out.millisecond = 0;
  out.weekday = tm.tm_wday;
  return true;
}

// The C library's local reading of whole seconds. Emscripten's time_t is 32 bits, so past
// January 2038 the offset is read 28 years earlier (same calendar, same rules) and applied
// here; should even that fail, the reading is UTC rather than garbage.
CivilDateTime readingOf(std::int64_t seconds) {
  CivilDateTime c;
  if (cReading(seconds, c)) return c;
  std::int64_t shifted = seconds;
  for (int tries = 0; shifted > INT32_MAX && tries < 40; ++tries) shifted -= kTwentyEightYears;
  if (!cReading(shifted, c)) return civilFromWallSeconds(seconds);
  return civilFromWallSeconds(seconds + (wallSeconds(c) - shifted));
}

std::int32_t offsetOfSeconds(std::int64_t seconds) {
  return static_cast<std::int32_t>(wallSeconds(readingOf(seconds)) - seconds);
}

std::string twoDigits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

}  // namespace

CivilDateTime fields(Instant instant) {
  const std::int64_t seconds = floorDiv(instant, 1000);
  CivilDateTime c = readingOf(seconds);
  c.millisecond = static_cast<int>(instant - seconds * 1000);
  return c;
}

int offsetSeconds(Instant instant) { return offsetOfSeconds(floorDiv(instant, 1000)); }

Instant fromFields(const CivilDateTime& wall) {
  // Carry out-of-range fields the way Date's setters do: months into years, then everything
  // else counted from the first of the (carried) month.
  const std::int64_t monthIndex = std::int64_t{wall.year} * 12 + (wall.month - 1);
  const std::int64_t year = floorDiv(monthIndex, 12);
  const int month = static_cast<int>(monthIndex - year * 12) + 1;
  const std::int64_t totalMillis = wall.millisecond;
  const std::int64_t carriedSeconds = floorDiv(totalMillis, 1000);
  const int millis = static_cast<int>(totalMillis - carriedSeconds * 1000);
  const std::int64_t wallSecs = (daysFromCivil(year, month, 1) + (wall.day - 1)) * 86400 +
                                std::int64_t{wall.hour} * 3600 + std::int64_t{wall.minute} * 60 +
                                wall.second + carriedSeconds;
  return toInstant(resolveWallSeconds(wallSecs, offsetOfSeconds)) + millis;
}

Instant addDays(Instant instant, int days) {
  CivilDateTime c = fields(instant);
  c.day += days;
  return fromFields(c);
}

Instant addHours(Instant instant, int hours) {
  CivilDateTime c = fields(instant);
  c.hour += hours;
  return fromFields(c);
}

Instant addMinutes(Instant instant, int minutes) {
  CivilDateTime c = fields(instant);
  c.minute += minutes;
  return fromFields(c);
}

Instant setHours(Instant instant, int hour) {
  CivilDateTime c = fields(instant);
  c.hour = hour;
  return fromFields(c);
}

Instant setHours(Instant instant, int hour, int minute, int second, int millisecond) {
  CivilDateTime c = fields(instant);
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  c.millisecond = millisecond;
  return fromFields(c);
}

Instant setMinutes(Instant instant, int minute) {
  CivilDateTime c = fields(instant);
  c.minute = minute;
  return fromFields(c);
}

int year(Instant instant) { return fields(instant).year; }
int month(Instant instant) { return fields(instant).month; }
int day(Instant instant) { return fields(instant).day; }
int hours(Instant instant) { return fields(instant).hour; }
int minutes(Instant instant) { return fields(instant).minute; }

std::string timeHHMM(Instant instant) {
  const CivilDateTime c = fields(instant);
  return twoDigits(c.hour) + ":" + twoDigits(c.minute);
}

bool sameDate(Instant a, Instant b) {
  const CivilDateTime x = fields(a), y = fields(b);
  return x.year == y.year && x.month == y.month && x.day == y.day;
}

std::string isoDate(Instant instant) {
  const CivilDateTime c = fields(instant);
  return std::to_string(c.year) + "-" + twoDigits(c.month) + "-" + twoDigits(c.day);
}

std::string numericDate(Instant instant) {
  const CivilDateTime c = fields(instant);
  return twoDigits(c.day) + "/" + twoDigits(c.month) + "/" + std::to_string(c.year);
}

}  // namespace velmo::time::local
