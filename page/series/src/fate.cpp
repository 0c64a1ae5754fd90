/*
 * Decides what happens to each candidate by running it through an ordered chain of tests, where
 * the first match settles the fate. `judge` carries state from one candidate to the next: its
 * output so far and a set of episode keys, so the order of the input matters. `secondsToBook` then
 * totals the result and needs the same rule that was used for judging.
 */
#include "velmo/series/fate.h"

#include <algorithm>
#include <set>

#include "velmo/series/episode.h"
#include "velmo/time/paris.h"

namespace velmo::series {
namespace {

constexpr std::int64_t kDayMinutes = 24 * 60;

// Minutes since midnight: "20:45" gives 1245. Text that is not five characters long counts as
// midnight.
std::int64_t clockMinutes(const std::string& hhmm) {
  if (hhmm.size() != 5) return 0;
  return ((hhmm[0] - '0') * 10 + (hhmm[1] - '0')) * 60 + (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
}

// C++ keeps the sign of a remainder, so a day is added and reduced again: -10 becomes 1430.
std::int64_t modDay(std::int64_t minutes) {
  return ((minutes % kDayMinutes) + kDayMinutes) % kDayMinutes;
}

// The week day tested is that of the broadcast's own Paris start, even when the slot began the
// evening before.
bool insideSlot(const Candidate& c, const SlotRule& rule) {
  const auto wall = velmo::time::parisWallTime(velmo::time::toInstant(c.start));
  if (!rule.weekdays.empty() &&
      std::find(rule.weekdays.begin(), rule.weekdays.end(), wall.weekday) == rule.weekdays.end()) {
    return false;
  }
  if (rule.after.empty() || rule.before.empty()) return true;
  // On the clock's circle, so that a slot (or its tolerance) may run past midnight.
  const std::int64_t tolerance = std::max<std::int64_t>(0, rule.tolerance / 60);
  // `from` may be negative or the slot may wrap; `modDay` absorbs both. For 23:50 to 00:10 with
  // 900 seconds of tolerance, `from` is 1415 and `length` 20 + 30 = 50. A start at 00:20 lies 45
  // minutes in and passes; 00:30 lies 55 in and fails.
  const std::int64_t from = clockMinutes(rule.after) - tolerance;
  const std::int64_t length =
      modDay(clockMinutes(rule.before) - clockMinutes(rule.after)) + 2 * tolerance;
  if (length >= kDayMinutes) return true;
  return modDay(wall.hour * 60 + wall.minute - from) <= length;
}

bool sameBroadcast(const Candidate& a, const Candidate& b) {
  return a.channelId == b.channelId && a.start == b.start;
}

}  // namespace

std::string_view fateText(Fate fate) {
  switch (fate) {
    case Fate::kToBook:
      return "À enregistrer";
    case Fate::kAlreadyBooked:
      return "Déjà programmé";
    case Fate::kTooLong:
      return "Plus de 240 minutes (limite de Free)";
    case Fate::kOutsideSlot:
      return "Hors du créneau choisi";
    case Fate::kPast:
      return "Déjà commencé ou passé";
    case Fate::kBeyondGuide:
      return "Au-delà du guide des programmes";
    case Fate::kAlreadyRecorded:
      return "Déjà enregistré";
    case Fate::kAfterEnd:
      return "Après la date de fin de la série";
    case Fate::kPaused:
      return "Série en pause";
  }
  return "";
}

std::string_view fateKey(Fate fate) {
  switch (fate) {
    case Fate::kToBook:
      return "to_book";
    case Fate::kAlreadyBooked:
      return "already_booked";
    case Fate::kTooLong:
      return "too_long";
    case Fate::kOutsideSlot:
      return "outside_slot";
    case Fate::kPast:
      return "past";
    case Fate::kBeyondGuide:
      return "beyond_guide";
    case Fate::kAlreadyRecorded:
      return "already_recorded";
    case Fate::kAfterEnd:
      return "after_end";
    case Fate::kPaused:
      return "paused";
  }
  return "";
}

bool covers(const BookedRecording& recording, const Candidate& candidate) {
  if (recording.channelId != candidate.channelId) return false;
  const std::int64_t from = recording.start - recording.marginBefore;
  // `recording.end` already includes its margin, while `start` does not, hence the subtraction
  // above. The maximum keeps a candidate whose end precedes its start from passing on its end
  // alone.
  return from <= candidate.start && recording.end >= std::max(candidate.start, candidate.end);
}

std::vector<Judged> judge(const std::vector<Candidate>& candidates, const SlotRule& rule,
                          const std::vector<BookedRecording>& booked, std::int64_t now,
                          std::int64_t guideEnd) {
  std::vector<Judged> out;
  out.reserve(candidates.size());
  // The episodes the user has, had booked by velmo, or is about to book.
  std::set<std::string> episodes(rule.seenEpisodes.begin(), rule.seenEpisodes.end());
  // An empty key means the episode cannot be told apart; left in the set, it would match every
  // candidate without a key.
  episodes.erase("");
  if (rule.newEpisodesOnly)
    for (const auto& r : booked)
      if (auto key = episodeKey(r.title, r.description); !key.empty()) episodes.insert(key);
  for (const auto& c : candidates) {
    Fate fate = Fate::kToBook;
    const auto bookedBefore = [&] {
      return std::any_of(booked.begin(), booked.end(),
                         [&](const BookedRecording& r) { return covers(r, c); }) ||
             std::any_of(out.begin(), out.end(), [&](const Judged& j) {
               // Only earlier candidates that will be booked count, so one rejected as too long
               // does not turn its duplicate into "already booked".
               return j.fate == Fate::kToBook && sameBroadcast(j.candidate, c);
             });
    };
    // A broadcast starting exactly at `now` is already past.
    if (c.start <= now) {
      fate = Fate::kPast;
    } else if (guideEnd > 0 && c.start >= guideEnd) {
      fate = Fate::kBeyondGuide;
    } else if (rule.endsAt > 0 && c.start >= rule.endsAt) {
      fate = Fate::kAfterEnd;
    } else if (rule.paused) {
      fate = Fate::kPaused;
    } else if (!insideSlot(c, rule)) {
      fate = Fate::kOutsideSlot;
    } else if (bookedBefore()) {
      fate = Fate::kAlreadyBooked;
    } else if (rule.newEpisodesOnly && (episodes.count(episodeKey(c.title, c.description)) ||
                                        episodes.count(formerEpisodeKey(c.title, c.description)))) {
      fate = Fate::kAlreadyRecorded;
    } else if (c.end - c.start + rule.marginBefore + rule.marginAfter > kMaxRecordingSeconds) {
      // Exactly 240 minutes is allowed: 215 with margins of 5 and 20 passes, 216 does not.
      fate = Fate::kTooLong;
    }
    // The key is added only once the candidate is to be booked, so an airing rejected for its slot
    // leaves a later airing of the same episode bookable.
    if (fate == Fate::kToBook && rule.newEpisodesOnly)
      if (auto key = episodeKey(c.title, c.description); !key.empty()) episodes.insert(key);
    out.push_back(Judged{c, fate});
  }
  return out;
}

std::int64_t secondsToBook(const std::vector<Judged>& judged, const SlotRule& rule) {
  std::int64_t total = 0;
  for (const auto& j : judged) {
    if (j.fate != Fate::kToBook) continue;
    total += std::max<std::int64_t>(0, j.candidate.end - j.candidate.start);
    // Margins count only for candidates with a diffusion id. With margins of 300 and 1200, an
    // hour's programme adds 5100 seconds and an hour's time range 3600.
    if (!j.candidate.diffusionId.empty()) total += rule.marginBefore + rule.marginAfter;
  }
  return total;
}

}  // namespace velmo::series
