/*
 * Chooses the database a test program runs against from environment variables, rebuilds its
 * tables, and provides the small helpers the suites share. testDatabase turns the choice into
 * DatabaseSettings; openEmptyStore takes those settings, drops and migrates the tables on one
 * connection, then returns a second one for the test to use. RecordingMailer guards its recorded
 * messages and its answer with one mutex, because the mail queue calls it while the test thread
 * reads it.
 */
#include "service_test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "velmo/service/backends.h"

namespace velmo::service::testing {
namespace fs = std::filesystem;

std::string dayFromNow(int days) {
  // The addition is done on a count of UTC days, so month and year ends carry over: 2026-12-31
  // plus 1 gives 2027-01-01.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                   std::chrono::days(days);
  const std::chrono::year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string backendName() {
  const char* backend = std::getenv("VELMO_TEST_BACKEND");
  return backend != nullptr ? backend : "sqlite";
}

DatabaseSettings testDatabase(const std::string& database, const fs::path& dir) {
  DatabaseSettings settings;
  // Any value other than exactly "mariadb" selects SQLite.
  if (backendName() != "mariadb") {
    settings.backend = Backend::sqlite;
    settings.sqliteFile = dir / "test.sqlite";
    return settings;
  }
  const char* fixture = std::getenv("VELMO_TEST_MARIADB_DIR");
  if (fixture == nullptr) throw std::runtime_error("VELMO_TEST_MARIADB_DIR is not set");
  std::ifstream in(fs::path(fixture) / "client.env");
  if (!in) throw std::runtime_error("the MariaDB fixture did not start (no client.env)");
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> environment;
  std::string line;
  while (std::getline(text, line)) {
    // Splits at the first '=', so a value may itself contain one: "A=b=c" gives the value "b=c".
    // Lines without '=' are skipped.
    auto equal = line.find('=');
    if (equal != std::string::npos) environment[line.substr(0, equal)] = line.substr(equal + 1);
  }
  // Through the same rule as production: values already in the environment win.
  environment["MYSQL_NOM_BD"] = database;
  // The lookup answers from the map instead of the process environment, so nothing has to be set
  // globally; the settings text itself chooses just the backend.
  auto result = parseSettings("VELMO_DB_BACKEND=mariadb\n",
                              [&](const std::string& name) -> std::optional<std::string> {
                                auto it = environment.find(name);
                                if (it == environment.end()) return std::nullopt;
                                return it->second;
                              });
  if (!result.settings) throw std::runtime_error(result.error);
  return result.settings->database;
}

std::unique_ptr<Store> openEmptyStore(const DatabaseSettings& settings) {
  {
    // Every test starts from an empty database migrated afresh: some drop tables on purpose.
    Connection admin = openStoreForMigration(settings);
    if (!admin.store) throw std::runtime_error("cannot open the test store: " + admin.error);
    // schema_version goes with the others, so migrate finds no recorded version and builds the
    // tables again.
    for (const char* table :
         {"reminders", "reminders_away", "emails", "limits", "outbox", "schema_version"}) {
      admin.store->runScript(std::string("DROP TABLE IF EXISTS ") + table + ";");
    }
    if (!migrate(*admin.store).ok) throw std::runtime_error("cannot migrate the test store");
  }
  Connection connection = openStore(settings);
  if (!connection.store)
    throw std::runtime_error("cannot open the test store: " + connection.error);
  connection.store->sqlExec("DELETE FROM reminders");
  connection.store->sqlExec("DELETE FROM emails");
  connection.store->sqlExec("DELETE FROM limits");
  connection.store->sqlExec("DELETE FROM outbox");
  return std::move(connection.store);
}

mail::SendResult RecordingMailer::send(const mail::Message& message) {
  // Called before the lock is taken: the hook may call messages() or answerWith() without
  // deadlocking, and an answer set there already applies to this sending.
  if (during) during(message);
  std::lock_guard lock(mutex_);
  messages_.push_back(message);
  return answer_;
}

std::vector<mail::Message> RecordingMailer::messages() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while further messages arrive.
  return messages_;
}

void RecordingMailer::answerWith(mail::SendStatus status, std::string reason) {
  std::lock_guard lock(mutex_);
  answer_ = {status, std::move(reason)};
}

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace velmo::service::testing
