#include "velmo/service/actions.h"

#include <ctime>
#include <mutex>
#include <sstream>

#include "velmo/mail/templates.h"
#include "velmo/service/error_store.h"
#include "velmo/service/storage.h"

namespace velmo::service {
namespace {

std::mutex logMutex;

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

constexpr std::string_view kIncorrectCode = "Le code fourni ne correspond pas à l'email.";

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

}  // namespace

std::string localTimeKey() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &local);
  return buffer;
}

Actions::Actions(const Settings& settings, StorePool& pool, mail::Mailer& mailer,
                 std::ostream& log)
    : clock(localTimeKey), settings_(settings), pool_(pool), mailer_(mailer), log_(log) {}

Answer Actions::handle(std::string_view method, const std::string& body) {
  if (method != "POST") return empty();
  OrderedJson request = OrderedJson::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return empty();
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return empty();
  const std::string& name = action->get_ref<const std::string&>();
  if (name == "check_email") return checkEmail(request);
  if (name == "reminder") return reminder(request);
  if (name == "get_reminders") return getReminders(request);
  if (name == "error_log") return errorLog(body);
  if (name == "_error_log") return errorStoreLog(request);
  return empty();
}

Answer Actions::unavailable(const StorePool::Lease& lease) {
  {
    std::lock_guard lock(logMutex);
    log_ << "Impossible de se connecter à la base de données.... " << lease.error() << " (N° "
         << lease.errorNumber() << ")\n";
  }
  // The driver's text stays in the log: the page gets a message meant for its user.
  return refusal("database_unavailable",
                 "Le service est momentanément indisponible. Veuillez réessayer plus tard.");
}

void Actions::verify(Store& store, const std::string& email) {
  std::optional<std::string> code = drawCode(store);
  if (!code) {
    std::lock_guard lock(logMutex);
    log_ << "ERROR: no verification code left to draw: all 1679616 codes are in use\n";
    return;
  }
  saveCode(store, email, *code);
  deliver(mail::verificationEmail(email, *code, settings_.site));
}

void Actions::deliver(const mail::Message& message) {
  // The failure line is written to the log in one piece, without holding the lock while the
  // message travels (concurrent sendings would otherwise queue behind one another).
  std::ostringstream failure;
  mail::sendMail(mailer_, message, failure);
  if (!failure.str().empty()) {
    std::lock_guard lock(logMutex);
    log_ << failure.str() << std::flush;
  }
}

Answer Actions::checkEmail(const OrderedJson& request) {
  auto email = textParam(request, "email");
  if (!email) return refusal("missing_parameters", "L'email n'a pas été spécifié.");
  auto store = pool_.acquire();
  if (!store) return unavailable(store);
  verify(*store, *email);
  return json({{"success", true}});
}

Answer Actions::reminder(const OrderedJson& request) {
  auto records = request.find("records");
  auto email = textParam(request, "email");
  auto code = textParam(request, "code");
  auto date = textParam(request, "date");
  if (records == request.end() || records->is_null() || !email || !code || !date ||
      !isDay(*date)) {
    return refusal("missing_parameters",
                   "Trois paramètres doivent être fournis : 'records', 'email' et 'code'.");
  }
  auto store = pool_.acquire();
  if (!store) return unavailable(store);
  if (!codeMatches(*store, *email, *code)) {
    verify(*store, *email);
    return refusal("incorrect_code", kIncorrectCode);
  }
  addReminder(*store, *email, *date, records->dump());
  return json({{"success", true}});
}

Answer Actions::getReminders(const OrderedJson& request) {
  auto email = textParam(request, "email");
  auto code = textParam(request, "code");
  if (!email || !code) {
    return refusal("missing_parameters",
                   "Deux paramètres doivent être fournis : 'email' et 'code'.");
  }
  auto store = pool_.acquire();
  if (!store) return unavailable(store);
  if (!codeMatches(*store, *email, *code)) {
    verify(*store, *email);
    return refusal("incorrect_code", kIncorrectCode);
  }
  OrderedJson list = OrderedJson::array();
  for (const StoredReminder& reminder : remindersOf(*store, *email)) {
    OrderedJson entry;
    entry["url"] = reminder.url && !reminder.url->empty() ? *reminder.url
                                                          : listedUrl(reminder.records);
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

Answer Actions::errorLog(const std::string& body) {
  deliver(mail::errorReportEmail(settings_.developerAddress, body));
  return empty();
}

Answer Actions::errorStoreLog(const OrderedJson& request) {
  auto data = request.find("data");
  if (data == request.end() || data->is_null()) {
    std::lock_guard lock(logMutex);
    log_ << "'data' is missing from 'error_log' call.\n";
    return text("KO");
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
