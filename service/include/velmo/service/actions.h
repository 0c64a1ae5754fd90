// The endpoint's actions: what one POST body asks for and what the page gets back.
// Transport-free (the HTTP server only hands over the method and the raw body), so every rule
// here is the same whatever serves it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "velmo/mail/mailer.h"
#include "velmo/service/settings.h"
#include "velmo/service/store_pool.h"
#include "velmo/service/wire.h"

namespace velmo::service {

struct Answer {
  std::string contentType;
  std::string body;
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

class Actions {
 public:
  // `log` receives the service's own lines (mail failures, database failures); it is the
  // server's log, never the answer. Every collaborator must outlive this object.
  Actions(const Settings& settings, StorePool& pool, mail::Mailer& mailer, std::ostream& log);

  Answer handle(std::string_view method, const std::string& body);

  // The server's local time as YYYYMMDDhhmmss; replaceable so tests know the key.
  std::function<std::string()> clock;

 private:
  Answer checkEmail(const OrderedJson& request);
  Answer reminder(const OrderedJson& request);
  Answer getReminders(const OrderedJson& request);
  Answer errorLog(const std::string& body);
  Answer errorStoreLog(const OrderedJson& request);

  // Draws, stores and e-mails a new code for the address.
  void verify(Store& store, const std::string& email);
  void deliver(const mail::Message& message);
  std::string listedUrl(const std::string& records) const;
  Answer unavailable(const StorePool::Lease& lease);

  const Settings& settings_;
  StorePool& pool_;
  mail::Mailer& mailer_;
  std::ostream& log_;
};

std::string localTimeKey();

}  // namespace velmo::service
