#include "velmo/calendar/paris_vtimezone.h"

#include <cstdio>

#include "velmo/time/civil.h"
#include "velmo/time/paris.h"

namespace velmo::calendar {
namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t yearStart(int year) { return velmo::time::daysFromCivil(year, 1, 1) * kDay; }

// The last second at which `offset` still holds, between `low` (same offset) and `high` (a
// different one): the change happens at the next second.
std::int64_t lastSecondBefore(std::int64_t low, std::int64_t high) {
  const auto& zone = velmo::time::parisZone();
  const std::int32_t before = zone.offsetAt(low);
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    if (zone.offsetAt(mid) == before) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return low;
}

std::string offsetText(std::int32_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const std::int32_t a = seconds < 0 ? -seconds : seconds;
  char buffer[16];
  if (a % 60 != 0) {
    std::snprintf(buffer, sizeof buffer, "%c%02d%02d%02d", sign, a / 3600, a / 60 % 60, a % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%c%02d%02d", sign, a / 3600, a / 60 % 60);
  }
  return buffer;
}

// The wall-clock reading of the change in the offset that held before it: the form RFC 5545
// asks for in an observance's DTSTART.
std::string onsetText(const OffsetChange& change) {
  const auto wall = velmo::time::civilFromWallSeconds(change.at + change.offsetFrom);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", wall.year, wall.month, wall.day,
                wall.hour, wall.minute, wall.second);
  return buffer;
}

}  // namespace

std::vector<OffsetChange> parisChanges(int firstYear, int lastYear) {
  const auto& zone = velmo::time::parisZone();
  std::vector<OffsetChange> changes;
  const std::int64_t end = yearStart(lastYear + 1);
  // Daily steps find every change: Paris has never changed its offset twice within a day.
  for (std::int64_t t = yearStart(firstYear); t < end; t += kDay) {
    const auto before = zone.typeAt(t);
    const auto after = zone.typeAt(t + kDay);
    if (before.utOffset == after.utOffset && before.isDst == after.isDst) continue;
    const std::int64_t at = lastSecondBefore(t, t + kDay) + 1;
    if (at >= end) break;
    const auto now = zone.typeAt(at);
    changes.push_back(OffsetChange{at, before.utOffset, now.utOffset, now.isDst, now.abbreviation});
  }
  return changes;
}

std::vector<std::string> parisVtimezone(int firstYear, int lastYear) {
  std::vector<std::string> lines = {"BEGIN:VTIMEZONE", std::string("TZID:") + kParisTzid};
  auto changes = parisChanges(firstYear, lastYear);
  if (changes.empty()) {
    // A block needs at least one observance: the offset in force over the whole span.
    const auto type = velmo::time::parisZone().typeAt(yearStart(firstYear));
    changes.push_back(OffsetChange{yearStart(firstYear), type.utOffset, type.utOffset, type.isDst,
                                   type.abbreviation});
  }
  for (const auto& change : changes) {
    const char* kind = change.toDaylight ? "DAYLIGHT" : "STANDARD";
    lines.push_back(std::string("BEGIN:") + kind);
    lines.push_back("DTSTART:" + onsetText(change));
    lines.push_back("TZOFFSETFROM:" + offsetText(change.offsetFrom));
    lines.push_back("TZOFFSETTO:" + offsetText(change.offsetTo));
    if (!change.name.empty()) lines.push_back("TZNAME:" + change.name);
    lines.push_back(std::string("END:") + kind);
  }
  lines.push_back("END:VTIMEZONE");
  return lines;
}

}  // namespace velmo::calendar
