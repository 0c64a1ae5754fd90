// The broadcasts a time-range plan would record: one range per Paris day, on the plan's clock
// times (programme plans get theirs from the programme search instead).
#pragma once

#include <cstdint>
#include <vector>

#include "velmo/series/fate.h"
#include "velmo/series/saved_plan.h"

namespace velmo::series {

// One candidate per Paris day whose range starts in [from, until) (seconds); a range whose end
// is earlier than its start ends on the next day. Days outside the plan's week days are kept:
// judge() tells the user why they are skipped.
std::vector<Candidate> timeRangeCandidates(const SavedPlan& plan, std::int64_t from,
                                           std::int64_t until);

}  // namespace velmo::series
