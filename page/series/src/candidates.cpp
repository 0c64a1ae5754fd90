/*
 * Walks Paris calendar days from the date of `from` and turns the plan's two clock times into
 * epoch seconds on each day. Converting day by day, rather than adding 86400 seconds, keeps the
 * clock times right across summer-time changes.
 */
#include "velmo/series/candidates.h"

#include "velmo/time/civil.h"
#include "velmo/time/paris.h"

namespace velmo::series {
namespace {

constexpr int kMaxDays = 62;  // a guide never reaches further; bounds a hostile `until`

int clockMinutes(const std::string& hhmm) {
  return ((hhmm[0] - '0') * 10 + (hhmm[1] - '0')) * 60 + (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
}

std::int64_t parisSeconds(std::int64_t day, int minutes) {
  int y = 0, m = 0, d = 0;
  velmo::time::civilFromDays(day, y, m, d);
  velmo::time::CivilDateTime wall{y, m, d, minutes / 60, minutes % 60, 0, 0, 0};
  return velmo::time::toTimestamp(velmo::time::parisInstant(wall));
}

}  // namespace

std::vector<Candidate> timeRangeCandidates(const SavedPlan& plan, std::int64_t from,
                                           std::int64_t until) {
  std::vector<Candidate> out;
  // `clockMinutes` indexes characters 0 to 4 unchecked, so this size test must come first.
  if (plan.kind != PlanKind::kTimeRange || plan.after.size() != 5 || plan.before.size() != 5) {
    return out;
  }
  const int startMinutes = clockMinutes(plan.after);
  const int endMinutes = clockMinutes(plan.before);
  const auto firstWall = velmo::time::parisWallTime(velmo::time::toInstant(from));
  std::int64_t day = velmo::time::daysFromCivil(firstWall.year, firstWall.month, firstWall.day);
  for (int n = 0; n < kMaxDays; ++n, ++day) {
    const std::int64_t start = parisSeconds(day, startMinutes);
    if (start >= until) break;
    // The walk begins at midnight's date, so the first day's range may start before `from`.
    if (start < from) continue;
    // A range from 23:00 to 01:00 gives 1380 and 60, so it ends on `day + 1`.
    const std::int64_t end = parisSeconds(endMinutes < startMinutes ? day + 1 : day, endMinutes);
    out.push_back(Candidate{"", plan.channelId, plan.title, start, end});
  }
  return out;
}

}  // namespace velmo::series
