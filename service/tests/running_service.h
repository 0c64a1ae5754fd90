// A service running on 127.0.0.1 against the backend under test, with a recording mailer
// behind its mail queue and a client for it. Shared by the suites that talk HTTP to it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "service_test_support.h"
#include "velmo/service/actions.h"
#include "velmo/service/backends.h"
#include "velmo/service/http_server.h"
#include "velmo/service/mail_queue.h"
#include "velmo/service/site.h"

namespace velmo::service::testing {

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A running service: its settings, a recording mailer, a client.
class Service {
 public:
  // `adjust` may change the settings before anything starts; the tables are only emptied
  // without it (an adjusted database may not be reachable on purpose).
  explicit Service(const std::filesystem::path& root, std::function<void(Settings&)> adjust = {},
                   const std::string& database = "velmo_http", MailQueueOptions mailOptions = {}) {
    settings.database = testDatabase(database, root);
    settings.siteDir = root / "site";
    settings.windowsDir = root / "windows";
    settings.site.siteUrl = "https://velmo.test/";
    settings.developerAddress = "dev@velmo.test";
    settings.settingsFile = root / "conf" / "velmo-service.conf";
    settings.mail.dkimKeyFile = (root / "conf" / "secret" / "dkim_private.pem").string();
    settings.corsOrigins = {"http://127.0.0.1:5173"};
    settings.payloadLimit = 64 * 1024;
    settings.httpThreads = 8;
    if (adjust) adjust(settings);
    if (!adjust) openEmptyStore(settings.database);
    pool = std::make_unique<StorePool>([this] { return openStore(settings.database); });
    mailOptions.senders = 2;
    mailOptions.poll = std::chrono::milliseconds(50);
    mail = std::make_unique<MailQueue>(*pool, mailer, log, mailOptions);
    actions = std::make_unique<Actions>(settings, *pool, *mail);
    actions->clock = [] { return std::string("20261215123456"); };
    site = std::make_unique<Site>(settings);
    server = std::make_unique<HttpServer>(settings, *actions, *site);
    port = server->bind("127.0.0.1", 0);
    thread = std::thread([this] { server->run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server->running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  ~Service() {
    server->stop();
    thread.join();
    // The senders stop before the connections they use.
    actions.reset();
    mail.reset();
  }

  httplib::Result post(const std::string& body, const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port);
    return client.Post(settings.endpointPath.c_str(), body, type.c_str());
  }
  std::string answer(const std::string& body) {
    auto result = post(body);
    if (!result) return "<no answer>";
    EXPECT_EQ(result->status, 200) << body;
    return result->body;
  }
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    return client.Get(path.c_str());
  }
  // What the mail queue has handed to the mailer once it has caught up.
  std::vector<mail::Message> sent() {
    mail->drain();
    return mailer.messages();
  }
  std::string logText() {
    mail->drain();
    return log.str();
  }
  std::string storedCode(const std::string& email) {
    auto store = pool->acquire();
    Rows rows = store->sqlQuery("SELECT code FROM emails WHERE email = ?", {email});
    return rows.empty() ? "" : rows[0].text("code");
  }

  Settings settings;
  RecordingMailer mailer;
  std::ostringstream log;
  std::unique_ptr<StorePool> pool;
  std::unique_ptr<MailQueue> mail;
  std::unique_ptr<Actions> actions;
  std::unique_ptr<Site> site;
  std::unique_ptr<HttpServer> server;
  int port = -1;
  std::thread thread;
};

}  // namespace velmo::service::testing
