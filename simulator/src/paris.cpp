#include "velmo/simulator/paris.h"

#include "velmo/time/civil.h"
#include "velmo/time/paris.h"

// The simulator reads the Paris clock through the page's own time library, so both sides of
// every test follow the same tz database file.
namespace velmo::simulator {
namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t daysFromCivil(int year, int month, int day) {
  return time::daysFromCivil(year, month, day);
}

CivilDate civilFromDays(std::int64_t days) {
  CivilDate date;
  time::civilFromDays(days, date.year, date.month, date.day);
  return date;
}

int weekdayFromDays(std::int64_t days) { return time::weekdayFromDays(days); }

int parisOffsetSeconds(std::int64_t utcSeconds) {
  return time::parisOffsetMinutes(utcSeconds * 1000) * 60;
}

std::int64_t parisInstant(std::int64_t wallSeconds) {
  return floorDiv(time::parisInstant(time::civilFromWallSeconds(wallSeconds)), 1000);
}

std::int64_t parisDay(std::int64_t utcSeconds) {
  return floorDiv(utcSeconds + parisOffsetSeconds(utcSeconds), kDay);
}

int parisSecondOfDay(std::int64_t utcSeconds) {
  const std::int64_t wall = utcSeconds + parisOffsetSeconds(utcSeconds);
  return static_cast<int>(wall - floorDiv(wall, kDay) * kDay);
}

std::int64_t parisMidnight(std::int64_t day) { return parisInstant(day * kDay); }

}  // namespace velmo::simulator
