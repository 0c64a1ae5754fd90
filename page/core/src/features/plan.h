// The recording plan: margins, kind of recording, recurrence days, the summary of the choice
// and the list of recording tasks with the quota confirmation before it runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/feature.h"
#include "velmo/operator/client.h"
#include "velmo/time/instant.h"

namespace velmo::core {

// One recording task of the plan (element of `enregistrementsToDo`).
struct RecordingTask {
  std::optional<int> group_id;
  Json channel_id;
  Json diffusion_id = "";
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string occurrence;
  std::optional<std::int64_t> marge_before;
  std::optional<std::int64_t> marge_after;
  bool done = false;
  std::string error;
};

// The summary of the current choice (`enregistrementDetails`).
struct Details {
  Json channelId;
  std::string channelName;
  time::Instant start = 0;
  time::Instant end = 0;
  std::string startTime;
  std::string endTime;
  std::string startDate;
  double duration = 0;  // seconds
  std::string durationFormatted;
};

struct Recurrence {
  time::Instant date = 0;
  std::string dateFormatted;
};

class Plan : public Feature {
 public:
  using Feature::Feature;

  std::optional<Details> enregistrementDetails() const;
  double totalMinutesSelectedProgrammes() const;
  std::vector<Recurrence> possibleRecurrences() const;
  std::string totalToDo() const;
  bool enregistrementsAllDone() const;

  Detached beforeProgrammer();
  void toggleRecurrence(int index);
  // Empties the task list; an execution still running then keeps its outcomes to itself.
  void clearTasks();
  std::uint64_t generation() const { return generation_; }

  bool watch();

  int margeBefore = 5;
  bool editMargeBefore = false;
  int margeAfter = 20;
  bool editMargeAfter = false;
  bool showTypeEnregistrement = false;
  std::string typeEnregistrement;
  std::vector<int> selectedReccurencesIndex;
  std::vector<RecordingTask> enregistrementsToDo;
  oqee::Quota quota;

 private:
  void buildTimePlan();
  Task<bool> buildRecurringProgrammePlan();
  Task<bool> getQuota();

  // Counts the task lists built or emptied, so an execution knows whether its list is shown.
  std::uint64_t generation_ = 0;
  std::vector<Json> seenSelectedProgrammes_;
  std::string seenType_;
};

}  // namespace velmo::core
