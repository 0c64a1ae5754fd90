#include "velmo/service/dispatch.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "velmo/service/storage.h"
#include "velmo/service/wire.h"

namespace velmo::service {

DispatchReport sendReminders(Store& store, mail::Mailer& mailer, const mail::SiteSettings& site,
                             const std::string& today, std::ostream& out) {
  DispatchReport report;
  const std::string claim = randomToken();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto reminders =
      claimDueReminders(store, today, claim, now, now - kClaimLifetime.count());
  for (const StoredReminder& reminder : reminders) {
    std::optional<std::string> link = renewLinkValue(reminder.records);
    if (!link) {
      // Nothing can ever be sent from it; saying so beats keeping it forever.
      out << "ERROR: reminder " << reminder.id << " holds no readable payload; removed\n";
      deleteReminder(store, reminder.id);
      ++report.refused;
      continue;
    }
    const std::string title = programTitle(reminder.records).value_or("");
    mail::Delivery delivery =
        mail::sendMail(mailer, mail::reminderEmail(reminder.email, title, *link, site), out);
    switch (delivery.result.status) {
      case mail::SendStatus::sent:
        deleteReminder(store, reminder.id);
        ++report.sent;
        break;
      case mail::SendStatus::permanentFailure:
        deleteReminder(store, reminder.id);
        ++report.refused;
        break;
      case mail::SendStatus::transientFailure:
        releaseReminder(store, reminder.id, claim);
        ++report.kept;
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
