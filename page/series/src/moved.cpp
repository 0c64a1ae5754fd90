#include "velmo/series/moved.h"

#include <algorithm>
#include <cstdlib>

namespace velmo::series {

std::vector<MovedProgramme> findMoved(const std::vector<BookedRecording>& booked,
                                      const std::vector<Candidate>& guide, std::int64_t now) {
  std::vector<MovedProgramme> out;
  for (const auto& r : booked) {
    if (r.title.empty() || r.start <= now) continue;
    const auto near = [&](const Candidate& c) {
      return c.channelId == r.channelId && std::llabs(c.start - r.start) <= kMovedWithinSeconds;
    };
    // Without the guide of that channel around the old time, nothing can be said.
    if (std::none_of(guide.begin(), guide.end(), near)) continue;
    const bool stillThere = std::any_of(guide.begin(), guide.end(), [&](const Candidate& c) {
      return near(c) && c.start == r.start && c.title == r.title;
    });
    if (stillThere) continue;

    const Candidate* best = nullptr;
    for (const auto& c : guide) {
      if (!near(c) || c.title != r.title || c.start <= now) continue;
      const bool takenByAnother = std::any_of(
          booked.begin(), booked.end(), [&](const auto& o) { return &o != &r && covers(o, c); });
      if (takenByAnother) continue;
      if (!best || std::llabs(c.start - r.start) < std::llabs(best->start - r.start)) best = &c;
    }
    if (best) out.push_back(MovedProgramme{r, *best});
  }
  return out;
}

}  // namespace velmo::series
