// A broadcast that the guide now places elsewhere: the recording booked for it would capture
// something else. Found by title and channel near the old time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmo/series/fate.h"

namespace velmo::series {

// How far from its booked time a programme is still taken to be the same broadcast.
inline constexpr std::int64_t kMovedWithinSeconds = 4 * 3600;

struct MovedProgramme {
  BookedRecording recording;  // the task to delete
  Candidate now;              // the broadcast to book instead
};

// A stretch of one channel's guide that was read whole: every broadcast starting in
// [from, until) is among the guide entries given beside it.
struct GuideSpan {
  std::string channelId;
  std::int64_t from = 0;
  std::int64_t until = 0;
};

// For each recording still to come (start after `now`) with a title, looks at `guide` (the
// broadcasts of the recording's channel around its time). A recording is judged only when
// `read` covers its channel from kMovedWithinSeconds before to kMovedWithinSeconds after its
// start: a window that failed to load would otherwise hide the booked broadcast and make a
// repeat look like its new time. When no broadcast of that title starts at the booked start any
// more, the nearest one with the same title and channel within kMovedWithinSeconds that no other
// recording covers is the new time. Each new broadcast goes to one recording only (the nearest
// pairs first): two recordings never move onto the same broadcast.
std::vector<MovedProgramme> findMoved(const std::vector<BookedRecording>& booked,
                                      const std::vector<Candidate>& guide,
                                      const std::vector<GuideSpan>& read, std::int64_t now);

// Whether `read` holds every instant of [from, until) of `channelId`.
bool guideCovers(const std::vector<GuideSpan>& read, const std::string& channelId,
                 std::int64_t from, std::int64_t until);

}  // namespace velmo::series
