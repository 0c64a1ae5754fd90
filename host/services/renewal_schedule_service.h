#pragma once
// The page's two operations on the renewer's daily run. The scheduler's calls block (a D-Bus or
// COM round trip that a busy service manager may hold for seconds), so they run on a worker
// thread of their own, one after another, and each answer is handed back to the main thread.
//   "renewal_schedule_state" {}                         → the state below
//   "renewal_schedule_set"   {enabled: bool, time: "HH:MM"} → the state read back afterwards
// State: {available: true, enabled, time: "HH:MM", nextRun: "YYYY-MM-DDTHH:MM"|null,
//         nextRunAt: seconds|null, lastRun: …|null, lastRunAt: seconds|null}
//     or {available: false, reason} when this build cannot renew on its own (no page settings
//        compiled in), and then every set is refused with that reason.
// The page names no path and no command: only a switch and a time of day.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/bridge.h"
#include "services/renewal_schedule.h"
#include "services/serial_worker.h"

namespace velmo::host {

/// The refusal of a build whose renewer has no settings to run on.
inline constexpr std::string_view kNoPageSettingsReason =
    "Cette version de velmo a été construite sans les adresses du service : le renouvellement "
    "automatique ne peut pas être programmé.";

/// "HH:MM" with 00–23 and 00–59, exactly five characters; nothing otherwise.
std::optional<TimeOfDay> parseTimeOfDay(std::string_view text);
std::string formatTimeOfDay(TimeOfDay time);
/// Seconds since 1970 of a local "YYYY-MM-DDTHH:MM" (the machine's zone); nothing when malformed.
std::optional<long long> localMinuteToEpoch(std::string_view text);

class RenewalScheduleService {
 public:
  using ToMainThread = std::function<void(std::function<void()>)>;
  /// Without a scheduler the build cannot renew on its own: `unavailableReason` is answered.
  RenewalScheduleService(std::shared_ptr<RenewalScheduler> scheduler, std::string unavailableReason,
                         ToMainThread toMainThread);
  ~RenewalScheduleService();
  RenewalScheduleService(const RenewalScheduleService&) = delete;
  RenewalScheduleService& operator=(const RenewalScheduleService&) = delete;

  void registerOperations(Bridge& bridge);

  /// Calls waiting for the scheduler at once; more are refused (a page that floods the switch
  /// must not queue minutes of D-Bus work).
  static constexpr int kMaxPending = 4;

 private:
  void run(const Responder& responder,
           std::function<RenewalScheduleResult(RenewalScheduler&)> call);

  struct Shared {
    int pending = 0;    // main thread only
    bool alive = true;  // main thread only
  };
  std::shared_ptr<RenewalScheduler> scheduler_;
  std::string unavailableReason_;
  ToMainThread toMainThread_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  SerialWorker worker_;  // last: joined first, while everything it uses still exists
};

}  // namespace velmo::host
