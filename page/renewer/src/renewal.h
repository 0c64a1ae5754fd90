// One renewal run: every saved plan re-evaluated against the guide and the user's recordings,
// new broadcasts booked one by one, moved programmes followed. The outcome is a Report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "operator_session.h"
#include "velmo/series/moved.h"
#include "velmo/series/saved_plan.h"

namespace velmo::renewer {

struct BroadcastLine {
  velmo::series::Candidate candidate;
  velmo::series::Fate fate = velmo::series::Fate::kToBook;
  bool booked = false;
  std::string error;  // why booking it failed
};

struct MovedLine {
  velmo::series::MovedProgramme moved;
  bool rebooked = false;
  bool oldDeleted = false;
  std::string error;
};

// A recorded broadcast removed to keep only the newest N of a series.
struct DeletedLine {
  velmo::series::BookedRecording recording;
  bool deleted = false;
  std::string error;
};

struct PlanReport {
  velmo::series::SavedPlan plan;
  std::vector<BroadcastLine> broadcasts;
  std::vector<MovedLine> moved;
  std::vector<DeletedLine> deleted;
  std::string error;  // the plan could not be evaluated
  // Episodes booked by this run (new-episodes-only series): kept in the list, so that they are
  // still known once their recordings are deleted.
  std::vector<std::string> learnedEpisodes;
};

struct QuotaForecast {
  Json profile;
  std::int64_t used = 0;
  std::int64_t allowance = 0;
  std::int64_t added = 0;  // what this run books, margins included
  bool known = false;
  bool exceeds() const { return known && used + added > allowance; }
};

struct Report {
  std::int64_t now = 0;
  std::string fatal;  // the run could not happen (login, no plan readable)
  std::vector<std::string> skippedPlans;
  std::vector<PlanReport> plans;
  std::vector<QuotaForecast> quotas;
  bool dryRun = false;

  int booked() const;
  int deleted() const;  // recordings removed: moved programmes' old ones and beyond keep-N
  int failed() const;
  std::vector<std::string> failures() const;  // one French line per failure
  // A series skipped because it could not be read is not a clean run: the user must hear of it.
  bool ok() const { return fatal.empty() && failed() == 0 && skippedPlans.empty(); }
};

using Sleep = std::function<void(int milliseconds)>;
// Told each episode as soon as its booking is confirmed, to keep it durably; empty, or why it
// could not be kept.
using EpisodeLearned =
    std::function<std::string(const std::string& seriesId, const std::string& episode)>;

Report renew(OperatorSession& session, const std::vector<velmo::series::SavedPlan>& plans,
             std::int64_t now, bool dryRun, int pauseMs, const Sleep& sleep,
             const EpisodeLearned& learned = {});

}  // namespace velmo::renewer
