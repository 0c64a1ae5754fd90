#include "velmo/service/actions.h"

#include <chrono>
#include <ctime>

#include "velmo/mail/templates.h"
#include "velmo/service/error_store.h"
#include "velmo/service/storage.h"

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
}

Answer Actions::handle(std::string_view method, std::string_view body, const std::string& client) {
  if (method != "POST") return empty();
  OrderedJson request = parseBounded(body);
  if (request.is_discarded() || !request.is_object()) return empty();
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return empty();
  const std::string& name = action->get_ref<const std::string&>();
  const std::string key = clientKey(client);
  if (name == "check_email") return checkEmail(request, key);
  if (name == "reminder") return reminder(request, key);
  if (name == "get_reminders") return getReminders(request, key);
  if (name == "error_log") return errorLog(body, key);
  if (name == "_error_log") return errorStoreLog(request, key);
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

std::int64_t Actions::seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

// Takes one code mail from the three budgets (the client, the address, every code mailed), each
// by a conditional upsert, so that concurrent requests on any instance never pass a bound
// together. A request refused by a later budget has still spent its unit of the earlier ones.
Take Actions::takeCodeMail(Store& store, const std::string& counted, const std::string& client) {
  const std::int64_t at = seconds();
  for (const auto& [rule, key] :
       {std::pair{&limits_.codesPerClient, client}, std::pair{&limits_.codesPerAddress, counted},
        std::pair{&limits_.codeMails, std::string()}}) {
    const Take taken = takeLimit(store, *rule, key, at);
    if (taken != Take::taken) return taken;
  }
  return Take::taken;
}

std::optional<Answer> Actions::verify(Store& store, const std::string& email) {
  DrawnCode drawn = storeNewCode(store, email);
  switch (drawn.status) {
    case DrawnCode::Status::stored:
      // Told as sent only once the mail waits in the outbox; a full outbox is said, not hidden.
      if (mail_.post(store, mail::verificationEmail(email, drawn.code, settings_.site)) ==
          Queued::stored) {
        return std::nullopt;
      }
      return unavailable();
    case DrawnCode::Status::exhausted:
      mail_.logLine("ERROR: no verification code could be drawn: the codes are nearly all in use");
      return unavailable();
    case DrawnCode::Status::failed:
      break;
  }
  return unavailable();
}

Answer Actions::checkEmail(const OrderedJson& request, const std::string& client) {
  auto email = textParam(request, "email");
  if (!email || email->size() > kLongestAddress) {
    return refusal("missing_parameters", "L'email n'a pas été spécifié.");
  }
  auto store = pool_.acquire();
  if (!store) return unavailable(store);
  const std::string counted = countedAddress(*email);
  switch (takeCodeMail(*store, counted, client)) {
    case Take::full:
      return refusal(kLimitedCode, kLimitedMessage);
    case Take::failed:
      return unavailable();
    case Take::taken:
      break;
  }
  if (auto failure = verify(*store, *email)) return *failure;
  // The owner who asks for a new code gets a new budget of guesses for it: strangers who spent
  // the address's budget on the old code cannot keep its owner out.
  if (!clearLimit(*store, limits_.guessesPerAddress, counted)) return unavailable();
  return json({{"success", true}});
}

std::optional<Answer> Actions::refuseUnlessProven(Store& store, const std::string& email,
                                                  const std::string& code,
                                                  const std::string& client) {
  if (email.size() > kLongestAddress) return refusal("incorrect_code", kIncorrectCode);
  const std::string counted = countedAddress(email);
  const std::string pair = counted + ' ' + client;
  const std::int64_t at = seconds();
  // A guess takes its unit before the code is compared, so concurrent guesses never pass the
  // bound together; while the guesses of this client on this address, or of everyone on it,
  // are over their bound no code is even compared. A right code gives its units back.
  for (const auto& [rule, key] : {std::pair{&limits_.guessesPerAddressAndClient, pair},
                                  std::pair{&limits_.guessesPerAddress, counted}}) {
    switch (takeLimit(store, *rule, key, at)) {
      case Take::taken:
        continue;
      case Take::full:
        if (rule == &limits_.guessesPerAddress) {
          returnLimit(store, limits_.guessesPerAddressAndClient, pair);
        }
        return refusal(kLimitedCode, kLimitedMessage);
      case Take::failed:
        return unavailable();
    }
  }
  switch (checkCode(store, email, code)) {
    case CodeCheck::matches:
      if (!returnLimit(store, limits_.guessesPerAddressAndClient, pair) ||
          !returnLimit(store, limits_.guessesPerAddress, counted)) {
        return unavailable();
      }
      return std::nullopt;
    case CodeCheck::failed:
      return unavailable();
    case CodeCheck::differs:
      break;
  }
  // A refused code is replaced and mailed while the mail budgets allow; past them the stored
  // code stays, so the owner's latest mail still holds the right one.
  switch (takeLimit(store, limits_.refusalMailsPerAddress, counted, at)) {
    case Take::failed:
      return unavailable();
    case Take::full:
      return refusal("incorrect_code", kIncorrectCode);
    case Take::taken:
      break;
  }
  switch (takeCodeMail(store, counted, client)) {
    case Take::failed:
      return unavailable();
    case Take::full:
      break;
    case Take::taken:
      if (auto failure = verify(store, email)) return failure;
      break;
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
  const std::int64_t at = seconds();
  for (const auto& [rule, key] : {std::pair{&limits_.reportsPerClient, client},
                                  std::pair{&limits_.reportMails, settings_.developerAddress}}) {
    switch (takeLimit(*store, *rule, key, at)) {
      case Take::taken:
        continue;
      case Take::full:
        return refusal(kLimitedCode, kLimitedMessage);
      case Take::failed:
        return empty();
    }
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
    switch (takeLimit(*store, limits_.reportsPerClient, client, seconds())) {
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
