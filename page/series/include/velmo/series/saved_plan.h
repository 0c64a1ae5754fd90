// A recurring plan the user saved, so it can be booked again later without choosing anything:
// the record, and its JSON form for local storage and for the export file the headless renewer
// reads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/series/fate.h"

namespace velmo::series {

// The most a list may weigh: what the host and the renewer read.
inline constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;
// What one series' remembered episodes may weigh in the list (each key counted with its quotes,
// comma and indentation): with the largest plans, 500 series stay under kMaxListBytes.
inline constexpr std::size_t kMaxSeenEpisodeBytes = 6000;

enum class PlanKind : std::uint8_t { kProgramme, kTimeRange };

struct SavedPlan {
  std::string id;  // stable within the list; made from the content when the plan is saved
  PlanKind kind = PlanKind::kProgramme;
  nlohmann::ordered_json profile;  // the profile id, text or number as the operator gives it
  std::string channelId;           // as text
  std::string channelName;         // the line-up name, which the programme search takes
  std::string title;               // programme plans: the title without its episode suffix
  std::string after;               // HH:MM: programme start (programme plans), range start
  std::string before;              // HH:MM: programme end, or range end (may be past midnight)
  int margeBefore = 5;             // minutes, 0..60
  int margeAfter = 20;
  std::vector<int> weekdays;  // 0 = Sunday … 6; empty: every broadcast
  std::int64_t savedAt = 0;   // milliseconds
  // Programme plans: minutes a start may fall before `after` or after `before` (a channel running
  // a few minutes early or late still airs the same programme).
  int tolerance = kDefaultTolerance;
  bool paused = false;
  std::string endsOn;  // YYYY-MM-DD, the last Paris day booked; empty: no end
  int keep = 0;        // keep only the newest N recorded broadcasts; 0: keep them all
  bool newEpisodesOnly = false;
  std::vector<std::string> seenEpisodes;  // episodes velmo booked for this series (episodeKey)

  static constexpr int kDefaultTolerance = 15;

  SlotRule slotRule() const;
  bool operator==(const SavedPlan&) const = default;
};

// Whether a recording on the recorder is one of this plan's: same channel and title without the
// episode (programme plans), same channel and starting clock (time ranges, which have no title).
bool isOfPlan(const SavedPlan& plan, const BookedRecording& recording);

// The recordings of the plan already recorded (ended by `now`) beyond the newest `plan.keep`,
// oldest first: what keeping only the newest N deletes. Recordings to come are never in it.
std::vector<BookedRecording> beyondKeep(const SavedPlan& plan,
                                        const std::vector<BookedRecording>& booked,
                                        std::int64_t now);

// Remembers the episodes just booked, so that "new episodes only" still knows them once the
// user deleted the recordings. Bounded: the oldest are forgotten first.
void rememberEpisodes(SavedPlan& plan, const std::vector<std::string>& keys);

// The id a plan gets from what it books: saving the same plan twice keeps one entry.
std::string planIdentity(const SavedPlan& plan);

nlohmann::ordered_json planToJson(const SavedPlan& plan);

// The outcome of velmo-renew's last run, which it writes into the list it read.
struct LastRun {
  std::int64_t at = 0;  // seconds
  bool ok = true;
  int booked = 0;
  int deleted = 0;
  int failed = 0;
  int skipped = 0;                    // series left out because they could not be read
  std::vector<std::string> failures;  // a few French lines
  bool operator==(const LastRun&) const = default;
};

struct PlanList {
  std::vector<SavedPlan> plans;
  std::vector<std::string> skipped;  // one French message per unreadable plan
  std::string error;                 // the whole text was unusable (then `plans` is empty)
  std::optional<LastRun> lastRun;    // when the text tells it and it reads whole
};

// Reads the stored list or an export file. Unreadable plans are skipped with a message; a file
// of a newer format, or text that is not a list of plans, is an error. Never throws.
PlanList readPlans(std::string_view text);

// The export file: {"format": "velmo-series", "version": 1, "plans": […]}.
inline constexpr int kPlansFormatVersion = 1;
std::string plansToJson(const std::vector<SavedPlan>& plans,
                        const std::optional<LastRun>& lastRun = std::nullopt);

// Adds or replaces (same id) a plan.
void upsertPlan(std::vector<SavedPlan>& plans, SavedPlan plan);

// Adds to `plan` the episodes `other` remembers (the same series, seen by another writer).
void mergeSeenEpisodes(SavedPlan& plan, const SavedPlan& other);

}  // namespace velmo::series
