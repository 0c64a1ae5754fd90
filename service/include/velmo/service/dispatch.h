// The daily run that e-mails every due reminder with its renew link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "velmo/mail/mailer.h"
#include "velmo/mail/templates.h"
#include "velmo/service/store.h"

namespace velmo::service {

struct DispatchReport {
  int sent = 0;
  int refused = 0;  // refused for good (or unreadable): removed all the same
  int kept = 0;     // the sending failed in a way that may pass: kept for the next run
  int left = 0;     // not tried: the run stopped after repeated relay failures
  bool stopped = false;
  bool failed = false;  // a claim, renewal, release or delete failed: the run stopped at once
};

// A claim older than this belongs to a run that died; a later run takes the reminder over.
// A run renews its claim before each message, so only a dead run's claim grows this old.
inline constexpr std::chrono::seconds kClaimLifetime{600};
// Consecutive failures that may pass after which the relay counts as down for this run: the
// rest waits for the next run instead of a time-out each.
inline constexpr int kRelayFailuresBeforeStop = 3;

// Reminders claimed and read at a time.
inline constexpr int kDispatchBatch = 100;

struct DispatchOptions {
  std::chrono::seconds claimLifetime = kClaimLifetime;
  int batchSize = kDispatchBatch;
  int relayFailuresBeforeStop = kRelayFailuresBeforeStop;
};

// Sends every reminder dated `today` (YYYY-MM-DD) or earlier that no other run holds, in the
// order stored. A reminder is removed once sent or refused for good; it stays when the failure
// may pass (relay unreachable, 4xx, a refusal that is not about the recipient). Failure lines
// ("ERROR: ...") go to `out`. A run killed at any point sends again at most the one message
// it was sending: every other is either deleted or never handed to the relay. A store that
// fails mid-run stops it at once (report.failed): what is left waits for the next run.
DispatchReport sendReminders(Store& store, mail::Mailer& mailer, const mail::SiteSettings& site,
                             const std::string& today, std::ostream& out,
                             const DispatchOptions& options = {});

// Today's date in the named zone (a zone of the system's tz database), YYYY-MM-DD. nullopt for
// a zone the system does not know. Changes the process's TZ: call it before starting threads.
std::optional<std::string> todayIn(const std::string& zone);

}  // namespace velmo::service
