#pragma once
// The daily run of velmo-renew, as the user switches it on or off in « Mes séries ». One
// implementation per platform (the user's systemd timer on Linux, a per-user scheduled task on
// Windows); the page names neither a path nor a command, only a time of day.
#include <optional>
#include <string>

namespace velmo::host {

struct TimeOfDay {
  int hour = 7;
  int minute = 30;
};

/// What the system says, read back after every change rather than remembered.
struct RenewalScheduleState {
  bool enabled = false;
  TimeOfDay time;
  /// The next run as the system plans it, local time "YYYY-MM-DDTHH:MM"; absent when unknown.
  std::optional<std::string> nextRun;
  /// The last run the system started, same form; absent when it never ran or cannot tell.
  std::optional<std::string> lastRun;
};

/// A state, or the French sentence that says why it could not be read or set.
struct RenewalScheduleResult {
  std::optional<RenewalScheduleState> state;
  std::string error;
};

/// Blocking calls (a D-Bus or COM round trip): the caller runs them off the UI thread.
class RenewalScheduler {
 public:
  virtual ~RenewalScheduler() = default;
  virtual RenewalScheduleResult state() = 0;
  /// Registers (or replaces) the daily run at `time`, or removes it; then reads the state back.
  virtual RenewalScheduleResult set(bool enabled, TimeOfDay time) = 0;
};

}  // namespace velmo::host
