// What becomes of each broadcast a saved plan matches: booked now, or skipped for a reason the
// user can read. Pure functions of plain values, so the page, the headless renewer and the tests
// all decide alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::series {

inline constexpr std::int64_t kMaxRecordingSeconds = 240 * 60;  // the operator's limit

enum class Fate : std::uint8_t {
  kToBook,
  kAlreadyBooked,    // a recording on the same channel already covers it (or an earlier candidate)
  kTooLong,          // over 240 minutes with its margins
  kOutsideSlot,      // another week day, or a start outside the plan's clock times
  kPast,             // already started
  kBeyondGuide,      // later than the guide (or the search) reaches: it cannot be booked yet
  kAlreadyRecorded,  // new episodes only: the user has or had this episode
  kAfterEnd,         // after the date the series ends
  kPaused,           // the series is paused
};

// The French reason shown beside the broadcast.
std::string_view fateText(Fate fate);
// A stable word for reports and JSON ("to_book", "already_booked", …).
std::string_view fateKey(Fate fate);

// One broadcast the plan matched (from the programme search or the guide), or one day's time
// range of a time-range plan (empty diffusion id).
struct Candidate {
  std::string diffusionId;
  std::string channelId;
  std::string title;
  std::int64_t start = 0;  // seconds since the epoch, without margins
  std::int64_t end = 0;
  std::string description{};  // where the source gives one (the guide does, the search does not)
};

// A recording already on the recorder, as the user's list gives it.
struct BookedRecording {
  std::string id;
  std::string channelId;
  std::string title;       // empty for a recording by time range
  std::int64_t start = 0;  // seconds, where the recording starts (its programme's start)
  std::int64_t end = 0;    // seconds, where it stops, margins included
  std::int64_t marginBefore = 0;
  std::string description{};
};

// The part of a plan that decides fates.
struct SlotRule {
  std::string after;              // HH:MM, earliest Paris start; empty: any
  std::string before;             // HH:MM, latest Paris start; earlier than `after` wraps midnight
  std::vector<int> weekdays;      // 0 = Sunday … 6; empty: every broadcast
  std::int64_t marginBefore = 0;  // seconds
  std::int64_t marginAfter = 0;   // seconds
  std::int64_t tolerance = 0;     // seconds a start may fall before `after` or past `before`
  bool paused = false;
  std::int64_t endsAt = 0;  // seconds; broadcasts starting at or after it are not booked; 0: never
  bool newEpisodesOnly = false;
  std::vector<std::string> seenEpisodes;  // episodeKey()s velmo booked for the series before
};

struct Judged {
  Candidate candidate;
  Fate fate = Fate::kToBook;
};

// Judges every candidate, in order, at `now` (seconds), with the guide reaching up to
// `guideEnd` (seconds; 0 when unknown). The first reason that applies wins, in this order: past,
// beyond the guide, after the series' end, paused, outside the slot, already booked, already
// recorded (new episodes only: an episode of `booked`, of the rule's seen episodes, or of an
// earlier candidate to book), too long. A candidate equal to an earlier
// one to book (same channel and start) is already booked: nothing is booked twice.
std::vector<Judged> judge(const std::vector<Candidate>& candidates, const SlotRule& rule,
                          const std::vector<BookedRecording>& booked, std::int64_t now,
                          std::int64_t guideEnd);

// Whether a recording covers the broadcast: same channel, and its span (margins included)
// holds the broadcast's start and end.
bool covers(const BookedRecording& recording, const Candidate& candidate);

// Seconds the candidates to book would add to the allowance, margins included.
std::int64_t secondsToBook(const std::vector<Judged>& judged, const SlotRule& rule);

}  // namespace velmo::series
