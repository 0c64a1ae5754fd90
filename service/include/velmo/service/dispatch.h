// The daily run that e-mails every due reminder with its renew link.
#pragma once

#include <chrono>
#include <cstdint>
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
  int kept = 0;     // the relay could not be reached: kept for the next run
};

// A claim older than this belongs to a run that died; a later run takes the reminder over.
inline constexpr std::chrono::seconds kClaimLifetime{3600};

// Sends every reminder dated `today` (YYYY-MM-DD) or earlier that no other run holds, in the
// order stored. A reminder is removed once sent or refused for good; it stays when the failure
// may pass (relay unreachable, 4xx). Failure lines ("ERROR: ...") go to `out`.
DispatchReport sendReminders(Store& store, mail::Mailer& mailer, const mail::SiteSettings& site,
                             const std::string& today, std::ostream& out);

// Today's date in the named zone (a zone of the system's tz database), YYYY-MM-DD. nullopt for
// a zone the system does not know. Changes the process's TZ: call it before starting threads.
std::optional<std::string> todayIn(const std::string& zone);

}  // namespace velmo::service
