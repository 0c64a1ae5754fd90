#include "velmo/service/actions.h"

#include <chrono>
#include <ctime>
#include <random>
#include <vector>

#include "velmo/mail/templates.h"
#include "velmo/service/error_store.h"
#include "velmo/service/storage.h"
#include "velmo/service/transaction.h"

namespace velmo::service {
namespace {

Answer json(const OrderedJson& value) { return {std::string(kJsonType), asciiJson(value)}; }
Answer empty() { return {std::string(kTextType), {}}; }
Answer text(std::string body) { return {std::string(kTextType), std::move(body)}; }

Answer refusal(std::string_view code, std::string_view message) {
  OrderedJson answer;
  answer["success"] = false;
  answer["error"]["code"] = code;
  answer["error"]["message"] = message;
  return json(answer);
}

constexpr std::string_view kUnavailableMessage =
    "Le service est momentanément indisponible. Veuillez réessayer plus tard.";
constexpr std::string_view kIncorrectCode = "Le code fourni ne correspond pas à l'email.";
constexpr std::string_view kInvalidDate =
    "La date du rappel doit être comprise entre aujourd'hui et dans un an.";
constexpr std::string_view kPayloadTooLarge = "Les informations du rappel sont trop volumineuses.";
constexpr std::string_view kTooManyReminders =
    "Cette adresse a déjà trop de rappels en attente. Attendez qu'une partie soit envoyée.";

// Present: exists and is not null. Texts must also be non-empty; a value of another type where
// a text is expected counts as absent, so it is refused like a missing one.
std::optional<std::string> textParam(const OrderedJson& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A real calendar day written YYYY-MM-DD: anything else could never be sent on its day.
bool isDay(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const int last = kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  return day <= last;
}

// The page offers days from today on; a year ahead is more than it ever offers. Judged on the
// UTC date, which the page's Paris date never precedes, so "today" is never refused.
bool dayInRange(const std::string& text, LimitClock::time_point now) {
  using namespace std::chrono;
  const year_month_day day{year{std::stoi(text.substr(0, 4))},
                           month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                           std::chrono::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  const sys_days today = floor<days>(now);
  const sys_days wanted{day};
  return wanted >= today && wanted <= today + days(kReminderDaysAhead);
}

}  // namespace

std::string localTimeKey() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
  return buffer;
}

Actions::Actions(const Settings& settings, StorePool& pool, MailQueue& mail)
    : clock(localTimeKey), now(LimitClock::now), settings_(settings), pool_(pool), mail_(mail) {
  limits_.codeMails.count = settings.codeMailsPerHour;
  // Four fifths for addresses never verified: a flood of new ones leaves the rest to the known.
  limits_.codeMailsToNewAddresses.count = std::max(1, settings.codeMailsPerHour / 5 * 4);
}

Answer Actions::handle(std::string_view method, std::string_view body, const std::string& client) {
  if (method != "POST") return empty();
  OrderedJson request = parseBounded(body);
  if (request.is_discarded() || !request.is_object()) return empty();
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return empty();
  const std::string& name = action->get_ref<const std::string&>();
  if (name == "check_email") return checkEmail(request, client);
  if (name == "reminder") return reminder(request, client);
  if (name == "get_reminders") return getReminders(request, client);
  if (name == "error_log") return errorLog(body, clientKey(client));
  if (name == "_error_log") return errorStoreLog(request, clientKey(client));
  return empty();
}

Answer Actions::unavailable(const StorePool::Lease& lease) {
  mail_.logLine("Impossible de se connecter à la base de données.... " + lease.error() + " (N° " +
                std::to_string(lease.errorNumber()) + ")");
  return unavailable();
}

// The driver's text stays in the log: the page gets a message meant for its user. A store that
// fails mid-way is as unavailable as one that cannot be reached: never "nothing found".
Answer Actions::unavailable() { return refusal("database_unavailable", kUnavailableMessage); }

// The hourly cap on every code mailed is split into shards whose quotas add up to it: requests
// spread over them at random instead of all writing one row (on Galera a row that every node
// writes fails certification again and again). A full shard sends the request to the next, so
// the cap is reached exactly.
std::optional<std::string> Actions::takeShard(Store& store, const LimitRule& rule) {
  thread_local std::minstd_rand draw{std::random_device{}()};
  const int first = std::uniform_int_distribution<int>(0, kBudgetShards - 1)(draw);
  for (int i = 0; i < kBudgetShards; ++i) {
    const int shard = (first + i) % kBudgetShards;
    const LimitRule part{rule.kind,
                         rule.count / kBudgetShards + (shard < rule.count % kBudgetShards ? 1 : 0),
                         rule.window};
    if (part.count == 0) continue;
    const std::string key = "shard " + std::to_string(shard);
    switch (takeLimit(store, part, key, limitClockShift)) {
      case Take::taken:
        return key;
      case Take::failed:
        return std::nullopt;
      case Take::full:
        continue;
    }
  }
  return std::string();
}

// Takes one code mail from every budget, or from none: the client and its network, the address,
// and every code mailed (addresses never verified only from their share of it). A request that
// one budget refuses spends nothing of the others, so an owner's retries cost the owner nothing:
// its transaction is rolled back, and what it took with it.
Take Actions::takeCodeMail(Store& store, const std::string& counted, const ClientKeys& client,
                           bool knownAddress) {
  const LimitTake own[] = {{&limits_.codesPerClient, client.client},
                           {&limits_.codesPerNetwork, client.network},
                           {&limits_.codesPerAddress, counted}};
  if (const Take taken = takeAll(store, own, limitClockShift); taken != Take::taken) return taken;
  if (!knownAddress) {
    const auto newShard = takeShard(store, limits_.codeMailsToNewAddresses);
    if (!newShard || newShard->empty()) return newShard ? Take::full : Take::failed;
  }
  const auto shard = takeShard(store, limits_.codeMails);
  if (shard && !shard->empty()) return Take::taken;
  return shard ? Take::full : Take::failed;
}

Actions::Issued Actions::issueCode(Store& store, const std::string& email,
                                   const std::string& counted, const ClientKeys& keys,
                                   std::span<const LimitTake> first, bool codeBudgets, Mark mark) {
  Issued issued = Issued::failed;
  // A refusal rolls the transaction back: what the earlier budgets took goes back with it.
  const TransactionEnd end = runTransaction(store, [&](Transaction& transaction) {
    issued = Issued::failed;
    if (!first.empty()) {
      const Take taken = takeAll(store, first, limitClockShift);
      if (taken == Take::failed) return TransactionEnd::failed;
      if (taken == Take::full) {
        issued = Issued::limited;
        return TransactionEnd::done;
      }
    }
    if (codeBudgets) {
      const auto known = addressVerified(store, email);
      if (!known) return TransactionEnd::failed;
      const Take taken = takeCodeMail(store, counted, keys, *known);
      if (taken == Take::failed) return TransactionEnd::failed;
      if (taken == Take::full) {
        issued = Issued::limited;
        return TransactionEnd::done;
      }
    }
    bool marked = mark == Mark::always;
    if (mark == Mark::whenAddressClosed) {
      const auto open = addressOpen(store, counted);
      if (!open) return TransactionEnd::failed;
      marked = !*open;
    }
    const DrawnCode drawn = storeNewCode(store, email);
    if (drawn.status == DrawnCode::Status::exhausted) {
      issued = Issued::exhausted;
      return TransactionEnd::done;
    }
    if (drawn.status != DrawnCode::Status::stored) return TransactionEnd::failed;
    // Marked with its mail, so the owner never holds an unmarked rescue code.
    if (marked &&
        !countLimit(store, limits_.rescueCode, counted + ' ' + drawn.code, limitClockShift)) {
      return TransactionEnd::failed;
    }
    // Told as sent only once the mail waits in the outbox; a full outbox is said, not hidden.
    switch (mail_.stage(store, mail::verificationEmail(email, drawn.code, settings_.site))) {
      case Queued::stored:
        break;
      case Queued::full:
        issued = Issued::outboxFull;
        return TransactionEnd::done;
      case Queued::failed:
        return TransactionEnd::failed;
    }
    if (!transaction.commit()) return TransactionEnd::failed;
    issued = Issued::mailed;
    return TransactionEnd::done;
  });
  if (end != TransactionEnd::done) return Issued::failed;
  switch (issued) {
    case Issued::mailed:
      mail_.announce();
      break;
    case Issued::exhausted:
      mail_.logLine("ERROR: no verification code could be drawn: the codes are nearly all in use");
      break;
    default:
      break;
  }
  return issued;
}

std::optional<bool> Actions::addressOpen(Store& store, const std::string& counted) {
  for (const LimitRule* rule : {&limits_.guessesPerAddress, &limits_.guessesPerAddressDaily}) {
    auto allows = limitAllows(store, *rule, counted, limitClockShift);
    if (!allows) return std::nullopt;
    if (!*allows) return false;
  }
  return true;
}

Answer Actions::checkEmail(const OrderedJson& request, const std::string& client) {
  auto email = textParam(request, "email");
  if (!email || email->size() > kLongestAddress) {
    return refusal("missing_parameters", "L'email n'a pas été spécifié.");
  }
  auto store = pool_.acquire();
  if (!store) return unavailable(store);
  // Asking for a code opens no new budget of guesses (anyone may ask). While strangers' guesses
  // hold the address over its bounds, the new code is the owner's way back: it is marked.
  switch (issueCode(*store, *email, countedAddress(*email), clientKeys(client), {}, true,
                    Mark::whenAddressClosed)) {
    case Issued::mailed:
      break;
    case Issued::limited:
      return refusal(kLimitedCode, kLimitedMessage);
    case Issued::outboxFull:
    case Issued::exhausted:
    case Issued::failed:
      return unavailable();
  }
  return json({{"success", true}});
}

// The judgement of one guess, in one transaction that holds the address's row: its bounds are
// read, the code compared, and only a guess that counts (a wrong one, or one over the address's
// bounds) takes its units before the row is let go. Every comparison thus sees every earlier
// counted guess, concurrent guesses never pass a bound together, and a right code writes
// nothing.
Actions::Guess Actions::judgeGuess(Store& store, const std::string& email, const std::string& code,
                                   const std::string& counted, std::span<const LimitTake> perClient,
                                   std::span<const LimitTake> all) {
  Guess guess = Guess::failed;
  bool verified = false;
  const TransactionEnd end = runTransaction(store, [&](Transaction& transaction) {
    guess = Guess::failed;
    if (!lockAddress(store, email)) return TransactionEnd::failed;
    const auto reached = limitsReached(store, all, limitClockShift);
    if (!reached) return TransactionEnd::failed;
    // The client's own bounds hold whatever the address: while one is spent no code is even
    // compared.
    for (std::size_t i = 0; i < perClient.size(); ++i) {
      if ((*reached)[i]) {
        guess = Guess::limited;
        return TransactionEnd::done;
      }
    }
    bool overAddress = false;
    for (std::size_t i = perClient.size(); i < all.size(); ++i) overAddress |= (*reached)[i];
    const CodeCheck check = checkCode(store, email, code, &verified);
    if (check == CodeCheck::failed) return TransactionEnd::failed;
    if (check == CodeCheck::matches) {
      // Over the address's bounds only a code mailed since they were reached is compared: one
      // that bears the rescue mark (its rule then has no room left for that code).
      std::optional<bool> refusedPastBounds = false;
      if (overAddress) {
        refusedPastBounds =
            limitAllows(store, limits_.rescueCode, counted + ' ' + code, limitClockShift);
      }
      if (!refusedPastBounds) return TransactionEnd::failed;
      if (!*refusedPastBounds) {
        if (!transaction.commit()) return TransactionEnd::failed;
        guess = verified ? Guess::proven : Guess::provenFirst;
        return TransactionEnd::done;
      }
    }
    // A guess over the address's bounds counts for the client only: the address's are spent.
    // One that a bound refuses is rolled back with what it took.
    const Take taken = takeAll(store, overAddress ? perClient : all, limitClockShift);
    if (taken == Take::failed) return TransactionEnd::failed;
    if (taken == Take::full) {
      guess = Guess::limited;
      return TransactionEnd::done;
    }
    if (!transaction.commit()) return TransactionEnd::failed;
    guess = overAddress ? Guess::overAddress : Guess::wrong;
    return TransactionEnd::done;
  });
  return end == TransactionEnd::done ? guess : Guess::failed;
}

std::optional<Answer> Actions::refuseUnlessProven(Store& store, const std::string& email,
                                                  const std::string& code,
                                                  const std::string& client) {
  if (email.size() > kLongestAddress) return refusal("incorrect_code", kIncorrectCode);
  const std::string counted = countedAddress(email);
  const ClientKeys keys = clientKeys(client);
  const LimitTake all[] = {{&limits_.guessesPerAddressAndClient, counted + ' ' + keys.client},
                           {&limits_.guessesPerClient, keys.client},
                           {&limits_.guessesPerNetwork, keys.network},
                           {&limits_.guessesPerAddress, counted},
                           {&limits_.guessesPerAddressDaily, counted}};
  const std::span<const LimitTake> perClient(all, 3);
  switch (judgeGuess(store, email, code, counted, perClient, all)) {
    case Guess::failed:
      return unavailable();
    case Guess::limited:
      return refusal(kLimitedCode, kLimitedMessage);
    case Guess::provenFirst:
      if (!markVerified(store, email)) return unavailable();
      return std::nullopt;
    case Guess::proven:
      return std::nullopt;
    case Guess::overAddress: {
      // The owner, kept out by strangers, gets a fresh code to come back with (a few a day).
      const LimitTake rescue[] = {{&limits_.rescueMailsPerAddress, counted}};
      switch (issueCode(store, email, counted, keys, rescue, false, Mark::always)) {
        case Issued::mailed:
        case Issued::limited:
          return refusal(kLimitedCode, kLimitedMessage);
        case Issued::outboxFull:
        case Issued::exhausted:
        case Issued::failed:
          return unavailable();
      }
      return unavailable();
    }
    case Guess::wrong:
      break;
  }
  // A refused code is replaced and mailed while the mail budgets allow; past them the stored
  // code stays, so the owner's latest mail still holds the right one.
  const LimitTake refusals[] = {{&limits_.refusalMailsPerAddress, counted}};
  switch (issueCode(store, email, counted, keys, refusals, true, Mark::never)) {
    case Issued::mailed:
    case Issued::limited:
      break;
    case Issued::outboxFull:
    case Issued::exhausted:
    case Issued::failed:
      return unavailable();
  }
  return refusal("incorrect_code", kIncorrectCode);
}

Answer Actions::reminder(const OrderedJson& request, const std::string& client) {
  auto records = request.find("records");
  auto email = textParam(request, "email");
  auto code = textParam(request, "code");
  auto date = textParam(request, "date");
  if (records == request.end() || records->is_null() || !email || !code || !date || !isDay(*date)) {
    return refusal("missing_parameters",
                   "Trois paramètres doivent être fournis : 'records', 'email' et 'code'.");
  }
  if (!dayInRange(*date, now())) return refusal("invalid_date", kInvalidDate);
  std::string payload = records->dump();
  if (payload.size() > kLargestPayload) return refusal("payload_too_large", kPayloadTooLarge);
  auto store = pool_.acquire();
  if (!store) return unavailable(store);
  if (auto refused = refuseUnlessProven(*store, *email, *code, client)) return *refused;
  switch (addReminderWithin(*store, *email, *date, payload, kRemindersPerAddress)) {
    case AddResult::added:
      return json({{"success", true}});
    case AddResult::full:
      return refusal("too_many_reminders", kTooManyReminders);
    case AddResult::failed:
      break;
  }
  return unavailable();
}

Answer Actions::getReminders(const OrderedJson& request, const std::string& client) {
  auto email = textParam(request, "email");
  auto code = textParam(request, "code");
  if (!email || !code) {
    return refusal("missing_parameters",
                   "Deux paramètres doivent être fournis : 'email' et 'code'.");
  }
  auto store = pool_.acquire();
  if (!store) return unavailable(store);
  if (auto refused = refuseUnlessProven(*store, *email, *code, client)) return *refused;
  auto stored = remindersOf(*store, *email);
  if (!stored) return unavailable();
  OrderedJson list = OrderedJson::array();
  for (const StoredReminder& reminder : *stored) {
    OrderedJson entry;
    entry["url"] =
        reminder.url && !reminder.url->empty() ? *reminder.url : listedUrl(reminder.records);
    entry["date"] = reminder.date;
    list.push_back(std::move(entry));
  }
  OrderedJson answer;
  answer["success"] = true;
  answer["reminders"] = std::move(list);
  return json(answer);
}

std::string Actions::listedUrl(const std::string& records) const {
  auto value = renewLinkValue(records);
  if (!value) return {};
  std::string root = settings_.site.siteUrl;
  if (root.empty() || root.back() != '/') root += '/';
  return root + "?renew=" + *value;
}

Answer Actions::errorLog(std::string_view body, const std::string& client) {
  // The page reads nothing from this answer. Without the store the bounds cannot be checked,
  // and an unbounded path to the developer's inbox is worse than a lost report (the log keeps
  // the store's failure).
  auto store = pool_.acquire();
  if (!store) {
    unavailable(store);
    return empty();
  }
  const LimitTake takes[] = {{&limits_.reportsPerClient, client},
                             {&limits_.reportMails, settings_.developerAddress}};
  switch (takeAll(*store, takes, limitClockShift)) {
    case Take::taken:
      break;
    case Take::full:
      return refusal(kLimitedCode, kLimitedMessage);
    case Take::failed:
      return empty();
  }
  // The page reads nothing from this answer; a refused report is in the log.
  mail_.post(*store, mail::errorReportEmail(settings_.developerAddress, std::string(body)));
  return empty();
}

Answer Actions::errorStoreLog(const OrderedJson& request, const std::string& client) {
  auto data = request.find("data");
  if (data == request.end() || data->is_null()) {
    mail_.logLine("'data' is missing from 'error_log' call.");
    return text("KO");
  }
  {
    auto store = pool_.acquire();
    if (!store) return unavailable(store);
    switch (takeLimit(*store, limits_.reportsPerClient, client, limitClockShift)) {
      case Take::full:
        return refusal(kLimitedCode, kLimitedMessage);
      case Take::failed:
        return unavailable();
      case Take::taken:
        break;
    }
  }
  OrderedJson report = request;
  report[clock()] = *data;
  report.erase("data");
  const long status = putErrorReport(settings_.errorStoreUrl, asciiJson(report));
  if (status == 0) return text("Error: invalid");
  if (status == 200 || status == 201) return text("OK");
  return text("Error: code " + std::to_string(status));
}

}  // namespace velmo::service
