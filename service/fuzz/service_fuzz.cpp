// libFuzzer target over the endpoint's whole request path: arbitrary bytes as the body of a
// POST, through the action, a real SQLite store and the mail queue, to a mailer that keeps
// what it is given. Fails on a crash, a sanitizer report, or an answer that breaks the
// endpoint's own rules (a JSON answer that is not pure-ASCII JSON, a message with no recipient).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "velmo/service/actions.h"
#include "velmo/service/backends.h"
#include "velmo/service/mail_queue.h"
#include "velmo/service/settings.h"
#include "velmo/service/store_pool.h"
#include "velmo/service/wire.h"

namespace {

using namespace velmo::service;

class KeepingMailer : public velmo::mail::Mailer {
 public:
  velmo::mail::SendResult send(const velmo::mail::Message& message) override {
    if (message.to.empty() || message.subject.empty()) std::abort();
    ++count;
    return {};
  }
  std::size_t count = 0;
};

struct World {
  World() {
    folder = std::filesystem::temp_directory_path() /
             ("velmo-service-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    settings.database.backend = Backend::sqlite;
    settings.database.sqliteFile = folder / "fuzz.sqlite";
    settings.site.siteUrl = "https://velmo.test/";
    settings.developerAddress = "dev@velmo.test";
    pool = std::make_unique<StorePool>([this] { return openStore(settings.database); });
    MailQueueOptions inline_;
    inline_.senders = 0;  // inside the call: one thread
    mail = std::make_unique<MailQueue>(*pool, mailer, log, inline_);
    actions = std::make_unique<Actions>(settings, *pool, *mail);
    actions->clock = [] { return std::string("20261215123456"); };
    // The error store's address is left empty: no request leaves the process.
  }
  ~World() {
    actions.reset();
    mail.reset();
    pool.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  std::filesystem::path folder;
  Settings settings;
  KeepingMailer mailer;
  std::ostringstream log;
  std::unique_ptr<StorePool> pool;
  std::unique_ptr<MailQueue> mail;
  std::unique_ptr<Actions> actions;
};

World& world() {
  static World instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  // The first byte picks the client, so the limits of one client do not hide every action.
  const std::string client = size > 0 ? "10.0.0." + std::to_string(data[0]) : "10.0.0.0";
  const std::string_view body(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                              size > 0 ? size - 1 : 0);
  Answer answer = w.actions->handle("POST", body, client);
  if (answer.contentType == kJsonType) {
    for (unsigned char c : answer.body) {
      if (c >= 0x80) std::abort();
    }
    if (OrderedJson::parse(answer.body, nullptr, false).is_discarded()) std::abort();
  }
  w.log.str({});
  return 0;
}
