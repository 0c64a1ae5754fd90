#include "velmo/service/dispatch.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>

#include "velmo/service/storage.h"
#include "velmo/service/wire.h"

namespace velmo::service {

namespace {

// Removes a reminder this run has handled; a reminder another run took over meanwhile is left
// to it, and said. False when the store failed.
bool forget(Store& store, const StoredReminder& reminder, const std::string& claim,
            std::ostream& out) {
  auto removed = deleteClaimedReminder(store, reminder.id, claim);
  if (!removed) return false;
  if (!*removed) {
    out << "ERROR: reminder " << reminder.id
        << " was no longer held by this run when it was to be removed\n";
  }
  return true;
}

// The reminder's message composed and signed, or nullopt when its payload is unreadable. Work
// of the processor only: it runs while the relay answers the message before it.
std::optional<mail::Prepared> prepareReminder(mail::Mailer& mailer, const mail::SiteSettings& site,
                                              const StoredReminder& reminder) {
  std::optional<std::string> link = renewLinkValue(reminder.records);
  if (!link) return std::nullopt;
  try {
    const std::string title = programTitle(reminder.records).value_or("");
    return mailer.prepare(mail::reminderEmail(reminder.email, title, *link, site));
  } catch (const std::exception& e) {
    // Out of memory or no random bytes: kept for the next run, never a crash of this one.
    return mail::Prepared{
        {reminder.email, {}, {}},
        {},
        mail::SendResult{mail::SendStatus::transientFailure, std::string("mail: ") + e.what()}};
  }
}

std::future<std::optional<mail::Prepared>> prepareAside(mail::Mailer& mailer,
                                                        const mail::SiteSettings& site,
                                                        const StoredReminder& reminder) {
  return std::async(std::launch::async, [&mailer, &site, &reminder] {
    return prepareReminder(mailer, site, reminder);
  });
}

// Handles one claimed reminder; false when the store failed and the run must stop.
bool dispatchOne(Store& store, mail::Mailer& mailer, const std::optional<mail::Prepared>& prepared,
                 const StoredReminder& reminder, const std::string& claim, std::ostream& out,
                 DispatchReport& report, int& relayFailures, const DispatchOptions& options) {
  if (!prepared) {
    // Nothing can ever be sent from it; saying so beats keeping it forever.
    out << "ERROR: reminder " << reminder.id << " holds no readable payload; removed\n";
    ++report.refused;
    return forget(store, reminder, claim, out);
  }
  // A long run (a slow relay, many reminders) must not look dead to the next one; a run that
  // cannot say so stops rather than risk another run sending the same reminder. Checked right
  // before the sending: a claim that went stale may have been taken over, and then the other
  // run sends it.
  auto held = renewAndHold(store, reminder.id, claim);
  if (!held) return false;
  if (!*held) {
    out << "ERROR: reminder " << reminder.id << " was taken over by another run; left to it\n";
    ++report.left;
    return true;
  }
  mail::Delivery delivery = mail::sendMail(mailer, *prepared, out);
  switch (delivery.result.status) {
    case mail::SendStatus::sent:
      ++report.sent;
      relayFailures = 0;
      return forget(store, reminder, claim, out);
    case mail::SendStatus::permanentFailure:
      ++report.refused;
      relayFailures = 0;
      return forget(store, reminder, claim, out);
    case mail::SendStatus::transientFailure:
      ++report.kept;
      if (++relayFailures >= options.relayFailuresBeforeStop) {
        report.stopped = true;
        out << "ERROR: " << relayFailures
            << " sendings failed in a row; the rest waits for the next run\n";
      }
      return releaseReminder(store, reminder.id, claim);
  }
  return true;
}

}  // namespace

DispatchReport sendReminders(Store& store, mail::Mailer& mailer, const mail::SiteSettings& site,
                             const std::string& today, std::ostream& out,
                             const DispatchOptions& options) {
  DispatchReport report;
  const std::string claim = randomToken();
  int relayFailures = 0;
  std::int64_t lastId = 0;
  // Bounded batches: however many reminders are due (and however large), the run holds at
  // most one batch in memory and in its claim.
  while (!report.stopped && !report.failed) {
    auto batch = claimDueReminders(store, today, claim, lastId, options.batchSize,
                                   options.claimLifetime.count());
    if (!batch) {
      report.failed = true;
      break;
    }
    if (batch->empty()) break;
    // The next message is signed while the relay answers the current one.
    std::future<std::optional<mail::Prepared>> next = prepareAside(mailer, site, batch->front());
    for (std::size_t i = 0; i < batch->size(); ++i) {
      const StoredReminder& reminder = (*batch)[i];
      std::optional<mail::Prepared> prepared = next.valid() ? next.get() : std::nullopt;
      if (i + 1 < batch->size() && !report.stopped && !report.failed) {
        next = prepareAside(mailer, site, (*batch)[i + 1]);
      }
      lastId = reminder.id;
      if (report.stopped || report.failed) {
        // Given back so the next run need not wait for the claim to grow stale; if even that
        // fails, the claim expires by itself.
        releaseReminder(store, reminder.id, claim);
        ++report.left;
        continue;
      }
      if (!dispatchOne(store, mailer, prepared, reminder, claim, out, report, relayFailures,
                       options)) {
        report.failed = true;
        out << "ERROR: the database failed during the run; it stops, the rest waits for the "
               "next run\n";
      }
    }
  }
  if (report.failed && report.sent + report.refused + report.kept == 0 && lastId == 0) {
    out << "ERROR: the due reminders could not be claimed\n";
  }
  return report;
}

std::optional<std::string> todayIn(const std::string& zone) {
  namespace fs = std::filesystem;
  if (zone.empty() || zone.find("..") != std::string::npos || zone.front() == '/') {
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::path("/usr/share/zoneinfo") / zone, ec)) return std::nullopt;
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return std::string(buffer);
}

}  // namespace velmo::service
