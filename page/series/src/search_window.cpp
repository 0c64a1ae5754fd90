/*
 * Turns a plan's clock times into one or two windows for searching the guide, tests starts against
 * them, and reduces found broadcasts to one per channel and start. A window includes both its ends
 * and does not cross midnight; startsInside relies on this when it compares minutes of the Paris
 * day.
 */
#include "velmo/series/search_window.h"

#include <algorithm>
#include <cstdio>

#include "velmo/time/paris.h"

namespace velmo::series {
namespace {

constexpr int kDayMinutes = 24 * 60;

int minutesOf(const std::string& hhmm) {
  if (hhmm.size() != 5) return 0;
  return ((hhmm[0] - '0') * 10 + (hhmm[1] - '0')) * 60 + (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
}

std::string clockOf(int minutes) {
  char out[8];
  std::snprintf(out, sizeof out, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
  return out;
}

// % keeps the sign of its left side, so -30 needs a day added to become 1410, which is 23:30.
int modDay(int minutes) { return ((minutes % kDayMinutes) + kDayMinutes) % kDayMinutes; }

}  // namespace

std::vector<ClockWindow> searchWindows(const SavedPlan& plan) {
  const int tolerance = plan.kind == PlanKind::kProgramme ? std::max(0, plan.tolerance) : 0;
  const int from = minutesOf(plan.after) - tolerance;
  const int length = modDay(minutesOf(plan.before) - minutesOf(plan.after)) + 2 * tolerance;
  // As both ends count, 1439 minutes already reach every minute of the day.
  if (length >= kDayMinutes - 1) return {ClockWindow{"00:00", "23:59"}};
  const int first = modDay(from);
  const int last = modDay(from + length);
  if (first <= last) return {ClockWindow{clockOf(first), clockOf(last)}};
  // From 23:00 to 01:00 with a tolerance of 30, first is 1350 and last is 90: 22:30-23:59, then
  // 00:00-01:30.
  return {ClockWindow{clockOf(first), "23:59"}, ClockWindow{"00:00", clockOf(last)}};
}

bool startsInside(const std::vector<ClockWindow>& windows, std::int64_t start) {
  const auto wall = velmo::time::parisWallTime(velmo::time::toInstant(start));
  const int minute = wall.hour * 60 + wall.minute;
  return std::any_of(windows.begin(), windows.end(), [&](const ClockWindow& w) {
    return minute >= minutesOf(w.after) && minute <= minutesOf(w.before);
  });
}

void keepOncePerStart(std::vector<Candidate>& found) {
  std::vector<Candidate> kept;
  kept.reserve(found.size());
  for (auto& c : found) {
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
      return k.channelId == c.channelId && k.start == c.start;
    });
    // The first one found wins, so the order of `found` decides which duplicate stays.
    if (!seen) kept.push_back(std::move(c));
  }
  std::sort(kept.begin(), kept.end(),
            [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  found = std::move(kept);
}

}  // namespace velmo::series
