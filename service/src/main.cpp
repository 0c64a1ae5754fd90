// velmo-service: the companion web service.
//   velmo-service serve           answers the page and serves the web site
//   velmo-service send_reminders  e-mails the reminders that are due (started hourly)
//   velmo-service migrate         brings the database's tables to this program's version
// Settings come from the file named by VELMO_SERVICE_SETTINGS (see service/README.md).
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "velmo/mail/mailer.h"
#include "velmo/service/actions.h"
#include "velmo/service/backends.h"
#include "velmo/service/dispatch.h"
#include "velmo/service/http_server.h"
#include "velmo/service/mail_queue.h"
#include "velmo/service/migrations.h"
#include "velmo/service/rate_limit.h"
#include "velmo/service/settings.h"
#include "velmo/service/site.h"
#include "velmo/service/storage.h"
#include "velmo/service/store_pool.h"
#include "velmo/service/tidier.h"

namespace {

using namespace velmo::service;

int serve(const Settings& settings) {
  // SIGINT and SIGTERM are blocked in every thread made from here on and taken by one waiting
  // thread: stopping the event loop from a signal handler could interrupt a thread that holds
  // the loop's lock and hang the service on its way out.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  StorePool pool([&settings] { return openStore(settings.database); });
  {
    // An unreachable database is reported at once, though requests keep trying it.
    auto first = pool.acquire();
    if (!first) {
      std::cerr << "Impossible de se connecter à la base de données.... " << first.error() << '\n';
    }
  }
  auto mailer = velmo::mail::makeMailer(settings.mail);
  MailQueueOptions mailOptions;
  mailOptions.senders = settings.mailSenders;
  mailOptions.capacity = settings.outboxLimit;
  mailOptions.lease = leaseFor(settings.mail.timeout);
  mailOptions.drainLimit = std::chrono::seconds(settings.mailDrainSeconds);
  MailQueue mail(pool, *mailer, std::cerr, mailOptions);
  Actions actions(settings, pool, mail);
  // Every instance tidies, each a few small statements a minute: no night-time purge to miss.
  Tidier tidier(pool, std::chrono::minutes(1),
                [&mail](const std::string& line) { mail.logLine(line); });
  Site site(settings);
  HttpServer server(settings, actions, site);
  const int port = server.bind(settings.listenAddress, settings.listenPort);
  if (port < 0) {
    std::cerr << "cannot listen on " << settings.listenAddress << ':' << settings.listenPort
              << '\n';
    return 1;
  }
  std::thread stopper([&server, &stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
  });
  std::cerr << "velmo-service listening on http://" << settings.listenAddress << ':' << port
            << settings.endpointPath << '\n';
  const bool ok = server.run();
  // The senders keep sending what is due for the drain limit; the rest waits in the outbox.
  mail.stop();
  // When the server ends by itself the waiting thread still needs its signal.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return ok ? 0 : 1;
}

int sendDue(const Settings& settings) {
  auto today = todayIn(settings.reminderTimeZone);
  if (!today) {
    std::cerr << "unknown time zone in VELMO_REMINDER_TIMEZONE\n";
    return 1;
  }
  Connection connection = openStore(settings.database);
  if (!connection.store) {
    std::cerr << "Impossible de se connecter à la base de données.... " << connection.error << '\n';
    std::cout << "Erreur : " << connection.error << "<br />N° : " << connection.errorNumber << '\n';
    return 1;
  }
  auto mailer = velmo::mail::makeMailer(settings.mail);
  const DispatchReport report =
      sendReminders(*connection.store, *mailer, settings.site, *today, std::cout);
  // The run also tidies, for a database whose instances are all stopped.
  const bool tidied = Tidier::tidy(*connection.store);
  // A non-zero status lets the scheduler report the run (OnFailure=).
  return report.failed || report.stopped || !tidied ? 1 : 0;
}

int migrateSchema(const Settings& settings) {
  Connection connection = openStoreForMigration(settings.database);
  if (!connection.store) {
    std::cerr << "Impossible de se connecter à la base de données.... " << connection.error << '\n';
    return 1;
  }
  const MigrationResult result = migrate(*connection.store);
  if (!result.ok) {
    std::cerr << "migrate: " << result.error << " (the schema stays at version " << result.to
              << ")\n";
    return 1;
  }
  if (result.to != result.from) {
    std::cerr << "migrate: schema version " << result.from << " -> " << result.to << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velmo-service serve | send_reminders | migrate\n";
    return 2;
  }
  const std::string command = argv[1];
  if (command != "serve" && command != "send_reminders" && command != "migrate") {
    return 0;  // any other: nothing
  }

  const char* file = std::getenv("VELMO_SERVICE_SETTINGS");
  if (file == nullptr || *file == '\0') {
    std::cerr << "VELMO_SERVICE_SETTINGS must name the settings file\n";
    return 2;
  }
  SettingsResult loaded = loadSettings(file, processEnvironment());
  if (!loaded.settings) {
    std::cerr << "settings: " << loaded.error << '\n';
    return 2;
  }
  try {
    if (command == "migrate") return migrateSchema(*loaded.settings);
    return command == "serve" ? serve(*loaded.settings) : sendDue(*loaded.settings);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << '\n';
    return 1;
  }
}
