// The endpoint's actions: what one POST body asks for and what the page gets back.
// Transport-free (the HTTP server only hands over the method and the raw body), so every rule
// here is the same whatever serves it.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "velmo/mail/mailer.h"
#include "velmo/service/mail_queue.h"
#include "velmo/service/rate_limit.h"
#include "velmo/service/settings.h"
#include "velmo/service/shared_limits.h"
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
  // Mail leaves through `mail`; its log is the server's log (mail failures, database
  // failures), never the answer. Every collaborator must outlive this object.
  Actions(const Settings& settings, StorePool& pool, MailQueue& mail);

  // `client` is the caller's network address: the abuse limits count per client too.
  Answer handle(std::string_view method, std::string_view body, const std::string& client = {});

  // The server's local time as YYYYMMDDhhmmss; replaceable so tests know the key.
  std::function<std::string()> clock;
  // The clock of the abuse limits; replaceable so tests can let an hour pass.
  std::function<LimitClock::time_point()> now;
  // Seconds added to the database's clock by the abuse limits (tests let an hour pass; 0 in
  // service: every instance reads the one clock of the database).
  std::int64_t limitClockShift = 0;

 private:
  Answer checkEmail(const OrderedJson& request, const std::string& client);
  Answer reminder(const OrderedJson& request, const std::string& client);
  Answer getReminders(const OrderedJson& request, const std::string& client);
  Answer errorLog(std::string_view body, const std::string& client);
  Answer errorStoreLog(const OrderedJson& request, const std::string& client);

  // The code check shared by `reminder` and `get_reminders`: nullopt when the code matches,
  // otherwise the answer to give (a refusal, a limit, an unavailable store).
  std::optional<Answer> refuseUnlessProven(Store& store, const std::string& email,
                                           const std::string& code, const std::string& client);
  enum class Guess {
    proven,       // the right code
    provenFirst,  // the right code, proved for the first time
    wrong,        // a wrong code, counted
    overAddress,  // the address's bounds are spent (counted for the client)
    limited,      // a bound refused it
    failed,       // the store failed
  };
  // `all` starts with the client's bounds (`perClient`), then the address's.
  Guess judgeGuess(Store& store, const std::string& email, const std::string& code,
                   const std::string& counted, std::span<const LimitTake> perClient,
                   std::span<const LimitTake> all);
  enum class Issued {
    mailed,      // the new code and its mail are both stored
    limited,     // a budget was spent: nothing was taken, stored or mailed
    outboxFull,  // the outbox is at its bound: nothing was taken, stored or mailed
    exhausted,   // no free code could be drawn
    failed,      // the store failed: nothing was kept
  };
  enum class Mark {
    never,
    always,
    // The code is mailed while the address is over its guess bounds (so it is the owner's way
    // back): it is marked, and a marked code is compared all the same.
    whenAddressClosed,
  };
  // Draws, stores and e-mails a new code for the address in one transaction: the budgets in
  // `first`, then (with `codeBudgets`) every code-mail budget, the code, its mark and its mail
  // are all kept or none is, so a code is never replaced without its mail beside it and a
  // refused request spends nothing.
  Issued issueCode(Store& store, const std::string& email, const std::string& counted,
                   const ClientKeys& keys, std::span<const LimitTake> first, bool codeBudgets,
                   Mark mark);
  Take takeCodeMail(Store& store, const std::string& counted, const ClientKeys& client,
                    bool knownAddress);
  // The key of the shard taken, "" when every shard is full, nullopt when the store failed.
  std::optional<std::string> takeShard(Store& store, const LimitRule& rule);
  // Whether the address's guess bounds still allow a guess; nullopt when the store failed.
  std::optional<bool> addressOpen(Store& store, const std::string& counted);
  std::string listedUrl(const std::string& records) const;
  Answer unavailable(const StorePool::Lease& lease);
  Answer unavailable();

  const Settings& settings_;
  StorePool& pool_;
  MailQueue& mail_;
  AbuseLimits limits_;
};

// Bounds of what one address may store: the page's payload is a few hundred bytes.
inline constexpr std::size_t kLargestPayload = 16 * 1024;
inline constexpr int kRemindersPerAddress = 50;
inline constexpr int kReminderDaysAhead = 366;
// RFC 5321's bound on a path; longer texts are no address.
inline constexpr std::size_t kLongestAddress = 254;

// Shards of the hourly budgets shared by every request.
inline constexpr int kBudgetShards = 8;

// The answer given while a limit holds.
inline constexpr std::string_view kLimitedCode = "too_many_requests";
inline constexpr std::string_view kLimitedMessage =
    "Trop de demandes en peu de temps. Veuillez réessayer dans une heure.";

std::string localTimeKey();

}  // namespace velmo::service
