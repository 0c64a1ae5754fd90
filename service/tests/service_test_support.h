// Shared by the service's tests: the backend under test (SQLite, or the MariaDB server that the
// CTest fixture started), a temporary folder, and a mailer that records what it is given.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmo/mail/mailer.h"
#include "velmo/service/settings.h"
#include "velmo/service/store.h"

namespace velmo::service::testing {

using velmo::testing::TempDir;

// VELMO_TEST_BACKEND: "sqlite" (default) or "mariadb" (VELMO_TEST_MARIADB_DIR then names the
// fixture's folder). `database` names the MariaDB database of this test program; the SQLite
// file goes into `dir`. The tables are emptied so every test starts from nothing.
DatabaseSettings testDatabase(const std::string& database, const std::filesystem::path& dir);
std::unique_ptr<Store> openEmptyStore(const DatabaseSettings& settings);
std::string backendName();

class RecordingMailer : public mail::Mailer {
 public:
  mail::SendResult send(const mail::Message& message) override;
  std::vector<mail::Message> messages() const;
  // Answer given to every sending from now on.
  void answerWith(mail::SendStatus status, std::string reason = {});
  // Runs inside send(), before recording; lets a test act while a sending is under way.
  std::function<void(const mail::Message&)> during;

 private:
  mutable std::mutex mutex_;
  std::vector<mail::Message> messages_;
  mail::SendResult answer_;
};

// The UTC date `days` from now, YYYY-MM-DD: a reminder day the service accepts whatever day the
// tests run on.
std::string dayFromNow(int days);

// A TCP port on 127.0.0.1 that nothing listens on (bound then released).
int closedPort();

}  // namespace velmo::service::testing
