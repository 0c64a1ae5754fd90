// Saved recurring plans ("Mes séries"): kept in local storage, offered for saving after a
// recurring plan ran, re-evaluated on start so that new broadcasts are offered with the reason
// for every one that is skipped, moved programmes followed, and the quota forecast beside them.
// The same check runs on the ordinary recurring plan before its quota dialog, so nothing already
// on the recorder is booked twice.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "features/feature.h"
#include "velmo/operator/client.h"
#include "velmo/series/fate.h"
#include "velmo/series/moved.h"
#include "velmo/series/saved_plan.h"

namespace velmo::core {

struct RecordingTask;

// One broadcast a plan matched, with what becomes of it.
struct PreviewLine {
  series::Candidate candidate;
  series::Fate fate = series::Fate::kToBook;
  std::string label;  // its day and time, as the task list writes them
};

// Hours a booking adds beside what the profile already uses (seconds).
struct Forecast {
  bool known = false;
  double used = 0;
  double allowance = 0;
  double added = 0;
  std::string profileName;
};

// A recorded broadcast deleted to keep only the newest N of a series.
struct Deletion {
  series::BookedRecording recording;
  std::string label;
};

struct PlanPreview {
  series::SavedPlan plan;
  std::vector<PreviewLine> lines;
  std::vector<Deletion> deletions;
  std::string error;  // the plan could not be evaluated
};

// A booked programme the guide now shows at another time.
struct MovedOffer {
  enum class State : std::uint8_t { kOffered, kWorking, kDone, kFailed };
  std::string key;  // the old recording's id, as text
  series::MovedProgramme moved;
  Json recordId;
  Json newDiffusionId;
  Json profile;
  std::string channelName;
  int margeBefore = 0;  // minutes, the plan's
  int margeAfter = 0;
  State state = State::kOffered;
  std::string message;
};

struct Renewal {
  enum class Status : std::uint8_t { kIdle, kChecking, kReady, kBooking, kBooked };
  Status status = Status::kIdle;
  std::vector<PlanPreview> plans;
  std::vector<MovedOffer> moved;
  std::vector<Forecast> forecasts;  // one per profile of the plans
  bool dismissed = false;
  std::string message;
  int toBook() const;
};

// The check of an ordinary recurring plan before its quota dialog.
struct PlanCheck {
  std::uint64_t generation = 0;  // the task list it was made for
  bool made = false;
  std::vector<PreviewLine> lines;
  std::string error;
};

// A file the views hand to the browser as a download.
struct Download {
  int sequence = 0;
  std::string name;
  std::string mime;
  std::string text;
};

class Series : public Feature {
 public:
  using Feature::Feature;

  // Operations (commands).
  void saveCurrentPlan();
  void deletePlan(const std::string& id);
  // Changes the settings a series may change after it was saved; a value out of range is
  // refused with a message and nothing changes.
  void updatePlan(const std::string& id, const Json& changes);
  void importPlans(const std::string& text);
  void exportPlans();
  void exportDamaged();
  void forgetDamaged();
  Detached evaluate();
  Detached bookRenewal();
  Detached rebookMoved(std::string key);  // by value: the coroutine outlives the command
  void dismissRenewal() { renewal_.dismissed = true; }
  void downloadCalendar();
  void downloadTaken(int sequence);
  // Inside the desktop host, the list is also a file velmo-renew reads and writes back into.
  // `text` is that file: read at start (`atStart`: its series and settings win, a series only
  // this page kept is added, unless `unsynced`: the page's last list never reached the file, and
  // then the page's list wins, deletions included), or handed back because the renewer wrote it
  // since the page last did (the page's own changes win). Either way episodes seen by either
  // side are kept, and the renewer's last outcome is taken.
  void fileRead(const std::string& text, bool atStart, bool unsynced = false);
  // The file could not be written (empty: it was, and an earlier failure is no longer true).
  void fileFailed(const std::string& reason);

  // Run by the plan before its quota dialog: drops the tasks that must not be booked.
  Task<bool> checkPlannedTasks();

  bool watch();
  Json snapshotJson() const;

  std::vector<series::SavedPlan> plans;
  bool showSeries = false;

 private:
  std::optional<series::SavedPlan> draftFromCurrentPlan() const;
  std::vector<series::SavedPlan> draftsFromCurrentPlan() const;
  void loadStored();
  void keepUnreadable(const std::string& text);
  bool store();  // false (and saveMessage_ says why) when the list was not kept
  Json deletionsJson(const PlanPreview& p) const;
  Json forecastJson(const Forecast& f) const;
  Json lastRunJson() const;
  Json previewLinesJson(const std::vector<PreviewLine>& lines) const;
  void offerDownload(std::string name, std::string mime, std::string text);

  // Reads of the operator the evaluation shares.
  Task<std::optional<std::vector<oqee::MyRecord>>> recordsOf(const Json& profileId);
  Task<std::optional<oqee::Quota>> quotaOf(const Json& profileId);
  Task<std::optional<std::vector<oqee::Programme>>> guideWindow(const Json& profileId,
                                                                const Json& channelId,
                                                                std::int64_t at);
  Task<bool> evaluateNow();  // false when a newer evaluation took over
  Task<bool> evaluatePlan(PlanPreview& preview, std::vector<series::BookedRecording>& booked);
  Task<std::vector<MovedOffer>> findMovedOf(const PlanPreview& preview, const Json& profileId,
                                            const std::vector<series::BookedRecording>& booked,
                                            const std::vector<oqee::MyRecord>& records);
  std::string titleOfTask(const RecordingTask& task) const;
  const Json* profileById(const Json& id) const;
  Json channelIdValue(const std::string& channelId) const;
  std::string channelNameOf(const Json& channelId) const;

  Renewal renewal_;
  PlanCheck check_;
  Download download_;
  std::map<std::string, std::vector<oqee::Programme>> windows_;  // of the current evaluation
  std::uint64_t evaluation_ = 0;
  std::uint64_t renewalGeneration_ = UINT64_MAX;  // the task list a renewal booked
  bool loaded_ = false;
  bool startChecked_ = false;
  std::string problem_;               // the stored list could not be read whole
  std::vector<std::string> skipped_;  // plans of the stored list left out
  bool hasDamagedCopy_ = false;
  bool damagedUnkept_ = false;  // an unreadable list whose copy could not be stored
  bool importError_ = false;
  std::string importMessage_;
  std::string saveMessage_;
  std::string updateMessage_;
  std::optional<series::LastRun> lastRun_;
  std::string fileMessage_;
};

}  // namespace velmo::core
