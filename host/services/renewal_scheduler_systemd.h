#pragma once
// The renewer's daily run on Linux: the package's user timer velmo-renew.timer, enabled and
// started through the user's service manager on the session bus, with the chosen time in a
// drop-in of the user's own configuration. Everything read back comes from the manager itself.
#include <optional>
#include <string>
#include <string_view>

#include "services/renewal_schedule.h"

namespace velmo::host {

inline constexpr char kRenewTimerUnit[] = "velmo-renew.timer";
inline constexpr char kRenewTimerDropIn[] = "velmo-time.conf";

/// The drop-in that moves the packaged timer to `time`; it keeps runs missed while the computer
/// was off (they happen at the next start).
std::string timerDropInText(TimeOfDay time);
/// The time of day of a daily calendar expression as the manager normalizes it ("*-*-* 07:30:00").
std::optional<TimeOfDay> timeOfCalendarExpression(std::string_view calendar);
/// The user's unit configuration folder: $XDG_CONFIG_HOME/systemd/user, else ~/.config/…; empty
/// when neither is known.
std::string userUnitFolder(const char* xdgConfigHome, const char* home);

class SystemdRenewalScheduler : public RenewalScheduler {
 public:
  /// `unitFolder`: where the drop-in folder goes (userUnitFolder of the environment).
  explicit SystemdRenewalScheduler(std::string unitFolder);
  RenewalScheduleResult state() override;
  RenewalScheduleResult set(bool enabled, TimeOfDay time) override;

  std::string dropInPath() const;

 private:
  std::string unitFolder_;
};

}  // namespace velmo::host
