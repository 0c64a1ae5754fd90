#pragma once
// The scheduled task that runs velmo-renew every day on Windows, as the text the Task Scheduler
// registers. Kept apart from the COM calls so that every field can be checked on any machine:
// Wine's Task Scheduler drops triggers and actions when it stores a task, so the definition the
// code builds is the only place they can be read back from there.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "services/renewal_schedule.h"

namespace velmo::host {

/// The renewer's argument when the schedule starts it: a failure is told by a notification.
inline constexpr std::string_view kRenewalTaskArguments = "--notify";

/// What the user reads in the Task Scheduler's list; it names the time of day.
std::string renewalTaskDescription(TimeOfDay time);

/// The time of day a description of renewalTaskDescription names; absent when it names none.
/// Wine keeps a task's description but not its trigger: there the time is read back from it.
std::optional<TimeOfDay> timeOfDescription(std::string_view description);

struct RenewalTaskDefinition {
  TimeOfDay time;
  /// The first day the trigger fires, "YYYY-MM-DD" (see nextStartDay).
  std::string startDay;
  /// The user the task runs as: a SID ("S-1-5-21-…") or "DOMAIN\\name".
  std::string userId;
  /// velmo-renew.exe's full path; quoted in the task, so a folder with spaces works.
  std::string program;
  std::string workingDirectory;
};

/// 00:00 to 23:59 only.
bool validTimeOfDay(TimeOfDay time);

/// Text for an XML element or attribute: & < > " ' as entities; characters XML 1.0 forbids
/// (controls other than tab, line feed, carriage return) dropped.
std::string xmlEscaped(std::string_view text);

/// The task's XML (Task Scheduler schema 1.2): one daily calendar trigger at `time` in local time
/// (no zone offset, so it follows the clock changes), run as soon as possible after a missed
/// start, only while the user is logged on, never elevated, one instance at a time.
std::string renewalTaskXml(const RenewalTaskDefinition& definition);

/// The day of the trigger's first run: today if `time` is still ahead of `now`, else tomorrow.
/// A start boundary in the past would let a task that runs as soon as possible after a missed
/// start run at once when registered.
std::string nextStartDay(std::chrono::local_seconds now, TimeOfDay time);

/// The time of day of a start boundary "YYYY-MM-DDTHH:MM[:SS][zone]"; absent when malformed.
std::optional<TimeOfDay> timeOfStartBoundary(std::string_view boundary);

/// The next run after `now` of a daily run at `time`, "YYYY-MM-DDTHH:MM".
std::string nextDailyRun(std::chrono::local_seconds now, TimeOfDay time);

/// The task's name in the scheduler's root folder: one per user of the computer.
std::string renewalTaskName(std::string_view userSid);

}  // namespace velmo::host
