/*
 * Pairs a booked recording whose broadcast has left its booked start with a broadcast of the same
 * title and channel at a nearby time. A recording counts only when guideCovers finds the guide
 * read over the whole span around its start, so an unread stretch is not taken for a vanished
 * broadcast. The possible pairs are then taken nearest first, each recording and each broadcast
 * used at most once.
 */
#include "velmo/series/moved.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

namespace velmo::series {

bool guideCovers(const std::vector<GuideSpan>& read, const std::string& channelId,
                 std::int64_t from, std::int64_t until) {
  std::vector<const GuideSpan*> spans;
  for (const auto& s : read)
    if (s.channelId == channelId && s.until > s.from) spans.push_back(&s);
  std::sort(spans.begin(), spans.end(),
            [](const GuideSpan* a, const GuideSpan* b) { return a->from < b->from; });
  std::int64_t reached = from;
  for (const GuideSpan* s : spans) {
    // With the spans sorted by start, one that begins after `reached` proves a hole: with 0-10 and
    // 12-20 read, asking for 0 to 15 stops at 10 and gives false.
    if (s->from > reached) break;
    reached = std::max(reached, s->until);
    if (reached >= until) return true;
  }
  return reached >= until;
}

std::vector<MovedProgramme> findMoved(const std::vector<BookedRecording>& booked,
                                      const std::vector<Candidate>& guide,
                                      const std::vector<GuideSpan>& read, std::int64_t now) {
  // Every (distance, recording, broadcast) pair that could be a move, then the nearest first.
  std::vector<std::tuple<std::int64_t, std::size_t, std::size_t>> pairs;
  for (std::size_t ri = 0; ri < booked.size(); ++ri) {
    const auto& r = booked[ri];
    if (r.title.empty() || r.start <= now) continue;
    // The + 1 takes in the last second that `near` accepts, since `until` itself need not be
    // covered.
    if (!guideCovers(read, r.channelId, r.start - kMovedWithinSeconds,
                     r.start + kMovedWithinSeconds + 1))
      continue;
    const auto near = [&](const Candidate& c) {
      return c.channelId == r.channelId && std::llabs(c.start - r.start) <= kMovedWithinSeconds;
    };
    const bool stillThere = std::any_of(guide.begin(), guide.end(), [&](const Candidate& c) {
      return near(c) && c.start == r.start && c.title == r.title;
    });
    if (stillThere) continue;
    for (std::size_t ci = 0; ci < guide.size(); ++ci) {
      const Candidate& c = guide[ci];
      if (!near(c) || c.title != r.title || c.start <= now) continue;
      const bool takenByAnother = std::any_of(
          booked.begin(), booked.end(), [&](const auto& o) { return &o != &r && covers(o, c); });
      if (takenByAnother) continue;
      pairs.emplace_back(std::llabs(c.start - r.start), ri, ci);
    }
  }
  // Equal distances fall back to the lower recording index, then the lower guide index, so the
  // result is repeatable.
  std::sort(pairs.begin(), pairs.end());
  std::set<std::size_t> recordingsDone;
  std::set<std::string> broadcastsTaken;
  std::vector<std::pair<std::size_t, MovedProgramme>> chosen;
  for (const auto& [distance, ri, ci] : pairs) {
    const Candidate& c = guide[ci];
    // Keyed by channel and start rather than by index, so a broadcast listed twice in the guide is
    // given out once.
    const std::string key = c.channelId + "|" + std::to_string(c.start);
    if (recordingsDone.count(ri) || broadcastsTaken.count(key)) continue;
    recordingsDone.insert(ri);
    broadcastsTaken.insert(key);
    chosen.emplace_back(ri, MovedProgramme{booked[ri], c});
  }
  // In the order of the recordings, as the user's list shows them.
  std::sort(chosen.begin(), chosen.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MovedProgramme> out;
  out.reserve(chosen.size());
  for (auto& [_, m] : chosen) out.push_back(std::move(m));
  return out;
}

}  // namespace velmo::series
