#include "velmo/simulator/paris.h"

namespace velmo::simulator {
namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// 01:00 UTC on the last Sunday of the month.
std::int64_t lastSundayAtOneUtc(int year, int month) {
  const int nextYear = month == 12 ? year + 1 : year;
  const int nextMonth = month == 12 ? 1 : month + 1;
  const std::int64_t lastDay = daysFromCivil(nextYear, nextMonth, 1) - 1;
  const std::int64_t sunday = lastDay - weekdayFromDays(lastDay);
  return sunday * kDay + 3600;
}

}  // namespace

std::int64_t daysFromCivil(int year, int month, int day) {
  // Days-from-civil over 400-year eras, exact for every proleptic Gregorian date.
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{static_cast<int>(year), month, day};
}

int weekdayFromDays(std::int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

int parisOffsetSeconds(std::int64_t utcSeconds) {
  const int year = civilFromDays(floorDiv(utcSeconds, kDay)).year;
  const bool summer = utcSeconds >= lastSundayAtOneUtc(year, 3) &&
                      utcSeconds < lastSundayAtOneUtc(year, 10);
  return summer ? 7200 : 3600;
}

std::int64_t parisInstant(std::int64_t wallSeconds) {
  const std::int64_t summer = wallSeconds - 7200;
  if (parisOffsetSeconds(summer) == 7200) return summer;  // also the earlier of a repeated hour
  const std::int64_t winter = wallSeconds - 3600;
  // Either a winter reading or one inside the spring gap: read with the winter offset, the gap
  // reading lands one hour later on the summer clock.
  return winter;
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
