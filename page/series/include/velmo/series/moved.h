// A broadcast that the guide now places elsewhere: the recording booked for it would capture
// something else. Found by title and channel near the old time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velmo/series/fate.h"

namespace velmo::series {

// How far from its booked time a programme is still taken to be the same broadcast.
inline constexpr std::int64_t kMovedWithinSeconds = 4 * 3600;

struct MovedProgramme {
  BookedRecording recording;  // the task to delete
  Candidate now;              // the broadcast to book instead
};

// For each recording still to come (start after `now`) with a title, looks at `guide` (the
// broadcasts of the recording's channel around its time): when no broadcast of that title starts
// at the booked start any more and one with the same title and channel starts within
// kMovedWithinSeconds, the nearest such one that no other recording covers is the new time.
// Without any broadcast of the channel around the old time, nothing is concluded.
std::vector<MovedProgramme> findMoved(const std::vector<BookedRecording>& booked,
                                      const std::vector<Candidate>& guide, std::int64_t now);

}  // namespace velmo::series
