// The clock windows the programme search is asked for on behalf of a saved programme plan: its
// slot widened by its start tolerance, so that a broadcast that moved alone by a few minutes is
// found and then judged like any other. Shared by the page's renewal and the headless renewer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmo/series/saved_plan.h"

namespace velmo::series {

// Paris start times from `after` to `before` inclusive, as HH:MM; after <= before always.
struct ClockWindow {
  std::string after;
  std::string before;
};

// One window, or two when the widened slot runs past midnight (the search is never asked for a
// range that wraps). The whole day when the tolerance covers it.
std::vector<ClockWindow> searchWindows(const SavedPlan& plan);

// Whether the Paris clock time of `start` falls in one of `windows`.
bool startsInside(const std::vector<ClockWindow>& windows, std::int64_t start);

// Broadcasts found by several windows (or twice by one) kept once: same channel and start.
void keepOncePerStart(std::vector<Candidate>& found);

}  // namespace velmo::series
