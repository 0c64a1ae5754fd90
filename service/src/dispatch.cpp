#include "velmo/service/dispatch.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "velmo/service/storage.h"
#include "velmo/service/wire.h"

namespace velmo::service {

namespace {

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DispatchReport sendReminders(Store& store, mail::Mailer& mailer, const mail::SiteSettings& site,
                             const std::string& today, std::ostream& out,
                             const DispatchOptions& options) {
  DispatchReport report;
  const std::string claim = randomToken();
  auto now = [&] { return options.now ? options.now() : secondsNow(); };
  const auto reminders =
      claimDueReminders(store, today, claim, now(), now() - options.claimLifetime.count());
  int relayFailures = 0;
  for (const StoredReminder& reminder : reminders) {
    if (report.stopped) {
      releaseReminder(store, reminder.id, claim);
      ++report.left;
      continue;
    }
    std::optional<std::string> link = renewLinkValue(reminder.records);
    if (!link) {
      // Nothing can ever be sent from it; saying so beats keeping it forever.
      out << "ERROR: reminder " << reminder.id << " holds no readable payload; removed\n";
      deleteReminder(store, reminder.id);
      ++report.refused;
      continue;
    }
    // A long run (a slow relay, many reminders) must not look dead to the next one.
    renewClaim(store, claim, now());
    const std::string title = programTitle(reminder.records).value_or("");
    mail::Delivery delivery =
        mail::sendMail(mailer, mail::reminderEmail(reminder.email, title, *link, site), out);
    switch (delivery.result.status) {
      case mail::SendStatus::sent:
        deleteReminder(store, reminder.id);
        ++report.sent;
        relayFailures = 0;
        break;
      case mail::SendStatus::permanentFailure:
        deleteReminder(store, reminder.id);
        ++report.refused;
        relayFailures = 0;
        break;
      case mail::SendStatus::transientFailure:
        releaseReminder(store, reminder.id, claim);
        ++report.kept;
        if (++relayFailures >= options.relayFailuresBeforeStop) {
          report.stopped = true;
          out << "ERROR: " << relayFailures
              << " sendings failed in a row; the rest waits for the next run\n";
        }
        break;
    }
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
