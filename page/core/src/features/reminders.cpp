/*
 * Offers the days on which a renewal reminder can be sent, and talks to the companion service to
 * register a reminder or list the existing ones. Both actions need an e-mail address and a code.
 * When the code is missing or refused, the code dialog opens with the name of the action to take
 * up again, and nextActionAfterCheckEmail() resumes it from there. The payload sent with a
 * reminder holds what is needed to find the programme again later: profile, channel, title, hours
 * and the last recording's day.
 */
#include "features/reminders.h"

#include "core.h"
#include "velmo/js/text.h"
#include "velmo/time/formats.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;
using js::member;
using js::textAt;

namespace {

constexpr const char* kServiceUnanswered =
    "Le service de rappel ne répond pas ou sa réponse est illisible. Réessayez dans un instant.";
constexpr const char* kServiceRefused = "Le service de rappel a refusé la demande.";
constexpr const char* kReminderNeedsProgramme =
    "Un rappel n'est possible que pour un programme choisi dans le guide.";

HttpRequest serviceRequest(const std::string& endpoint, const Json& body) {
  return HttpRequest("POST", endpoint, {HttpHeader("Content-Type", "application/json")},
                     js::dumpJson(body));
}

}  // namespace

std::vector<NotificationDate> Reminders::possibleNotificationDates() const {
  std::vector<NotificationDate> out;
  const auto& tasks = core_.plan.enregistrementsToDo;
  // A reminder finds the programme again by its title: without a programme chosen in the guide
  // (a free time range) there is nothing to offer, rather than a code sent for nothing.
  if (tasks.empty() || core_.guide.selectedProgrammesDiffusionId.empty()) return out;
  // The days run backwards from the day after the last task's end, four at most, and stop at the
  // first one that is not after today. With an end on 10 June and today the 8th, the 11th, 10th
  // and 9th are offered. Comparing the texts works because YYYY-MM-DD sorts like the dates.
  vt::Instant d = vt::local::addDays(vt::toInstant(tasks.back().end), 1);
  const std::string today = vt::dateToYYYYMMDD(core_.now());
  for (int i = 0; i < 4; ++i) {
    std::string iso = vt::dateToYYYYMMDD(d);
    if (iso <= today) break;
    out.push_back({iso, vt::newIntlDateTimeFormat(d, vt::Format::kLongDate)});
    d = vt::local::addDays(d, -1);
  }
  return out;
}

std::string Reminders::selectedNotificationDateFormatted() const {
  if (selectedNotificationDate.empty()) return "";
  auto at = vt::newDate(selectedNotificationDate);
  return at.ok() ? vt::newIntlDateTimeFormat(at.value(), vt::Format::kLongDate) : "";
}

// Gives nothing unless a programme, a channel, a profile and at least one task are all present;
// setReminder() turns that into an error message.
std::optional<Json> Reminders::renewPayload() const {
  const auto chosen = core_.guide.selectedProgrammes();
  const Channel* channel = core_.channels.selectedChannel();
  const Json* profile = core_.session.selectedProfile();
  const auto& tasks = core_.plan.enregistrementsToDo;
  if (chosen.empty() || !channel || !profile || tasks.empty()) return std::nullopt;
  const Programme& first = chosen.front();
  // Only the hours are kept. A programme from 20:10 to 20:50 would give the same hour twice and so
  // an empty range, hence the end moves on by one: after 20, before 21. Hour 23 wraps to 0. The
  // digit check comes first because std::stoi throws on text that is not a number.
  const std::string startHour = first.startTime.substr(0, 2);
  std::string endHour = first.endTime.substr(0, 2);
  if (endHour == startHour && startHour.size() == 2 &&
      startHour.find_first_not_of("0123456789") == std::string::npos)
    endHour = std::to_string((std::stoi(startHour) + 1) % 24);
  Json payload = Json::object();
  // This is the day the last task ends; Renew takes the first broadcast found on a later day.
  payload["startDate"] = vt::dateToYYYYMMDD(vt::toInstant(tasks.back().end));
  payload["channel"] = channel->name;
  payload["profile"] = idOf(*profile);
  payload["program"] = Json::object(
      {{"title", withoutEpisodeSuffix(first.title)}, {"before", endHour}, {"after", startHour}});
  return payload;
}

void Reminders::setCode(std::string_view typed) {
  // Upper case, first four characters (not bytes).
  const std::string upper = js::toUpper(typed);
  std::string kept;
  int count = 0;
  for (std::size_t i = 0; i < upper.size() && count < 4; ++count) {
    // In UTF-8 the bytes after a character's first one have the form 10xxxxxx, so skipping them
    // moves to the next character. "éa1b2" is kept as "ÉA1B", which is five bytes but four
    // characters.
    std::size_t next = i + 1;
    while (next < upper.size() && (static_cast<unsigned char>(upper[next]) & 0xC0) == 0x80) ++next;
    kept += upper.substr(i, next - i);
    i = next;
  }
  code = kept;
}

void Reminders::notifyMe() {
  // With both values at hand no new code is asked for. Otherwise the dialog is opened before the
  // request leaves, so that checkEmail() can close it again on a refusal.
  if (!email.empty() && !code.empty()) {
    setReminder();
    return;
  }
  auto& dialog = core_.dialogs.check_email;
  dialog.action = "setReminder";
  dialog.show = true;
  checkEmail();
}

// A sent code is awaited in the code dialog; only a plain refusal (the service holding back its
// e-mails for this address, say) is worth reading, since no code will come. Silence changes
// nothing: the code may still arrive.
Detached Reminders::checkEmail() {
  HttpRequest request = serviceRequest(settings().serviceEndpoint,
                                       Json::object({{"action", "check_email"}, {"email", email}}));
  HttpResult result = co_await runtime().http(std::move(request));
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer || js::isTrue(member(*answer, "success"))) co_return;
  const Json* error = member(*answer, "error");
  auto message = error ? textAt(member(*error, "message")) : std::nullopt;
  if (!message || message->empty()) co_return;
  // The code dialog closes first, since the error replaces the wait for a code.
  core_.dialogs.check_email.show = false;
  core_.dialogs.showError(*message);
}

void Reminders::nextActionAfterCheckEmail() {
  const auto& action = core_.dialogs.check_email.action;
  if (action == "setReminder")
    setReminder();
  else if (action == "getReminders")
    getReminders();
}

// Reads a companion service answer; shows the code dialog again or the error when refused.
bool Reminders::serviceAnswerOk(const HttpResult& result, const char* pendingAction) {
  // False means the user has already been told, by an error or by the reopened code dialog, so
  // callers just stop.
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer) {
    core_.dialogs.showError(kServiceUnanswered);
    return false;
  }
  if (js::isTrue(member(*answer, "success"))) return true;
  const Json* error = member(*answer, "error");
  if (error && textAt(member(*error, "code")) == "incorrect_code") {
    // Clearing the code matters: notifyMe() sends straight away whenever a code is present, and
    // would send the refused one again. The pending action is stored so that the dialog leads back
    // to the request that failed.
    code.clear();
    core_.dialogs.check_email.action = pendingAction;
    core_.dialogs.check_email.show = true;
    return false;
  }
  auto message = error ? textAt(member(*error, "message")) : std::nullopt;
  core_.dialogs.showError(message && !message->empty() ? *message : kServiceRefused);
  return false;
}

Detached Reminders::setReminder() {
  // The payload is built before the spinner appears, so the early exit has no spinner to hide.
  auto payload = renewPayload();
  if (!payload) {
    core_.dialogs.showError(kReminderNeedsProgramme);
    co_return;
  }
  core_.dialogs.showSpinner();
  Json body = Json::object();
  body["action"] = "reminder";
  body["email"] = email;
  body["code"] = code;
  body["date"] = selectedNotificationDate;
  body["records"] = *payload;
  HttpRequest request = serviceRequest(settings().serviceEndpoint, body);
  HttpResult result = co_await runtime().http(std::move(request));
  core_.dialogs.hideSpinner();
  if (!serviceAnswerOk(result, "setReminder")) co_return;
  core_.dialogs.success_reminder.show = true;
  // The address and code are stored only once the service has accepted them, so a refused code is
  // not remembered.
  ports().storageSet("velmo_email", email);
  ports().storageSet("velmo_code", code);
}

Detached Reminders::getReminders() {
  core_.dialogs.showSpinner();
  // Emptied before the request, so that a refusal or a silence does not leave the reminders of an
  // earlier query on show.
  existingReminders = Json::array();
  Json body = Json::object({{"action", "get_reminders"}, {"email", email}, {"code", code}});
  HttpRequest request = serviceRequest(settings().serviceEndpoint, body);
  HttpResult result = co_await runtime().http(std::move(request));
  core_.dialogs.hideSpinner();
  if (!serviceAnswerOk(result, "getReminders")) co_return;
  // The body is read a second time because serviceAnswerOk() returns only a yes or no. An answer
  // without a `reminders` array leaves the list empty.
  auto answer = oqee::answerObject(result.body);
  if (const Json* reminders = answer ? member(*answer, "reminders") : nullptr;
      reminders && reminders->is_array())
    existingReminders = *reminders;
}

bool Reminders::watch() {
  // Preselect the day after the last recording's end.
  std::vector<std::string> dates;
  for (const auto& d : possibleNotificationDates()) dates.push_back(d.dateYYYYMMDD);
  // The choice is reset only when the offered days change; otherwise each pass would overwrite the
  // day the user picked. With fewer than two days the earlier selection stays.
  if (dates == seenNotificationDates_) return false;
  seenNotificationDates_ = dates;
  if (dates.size() > 1) selectedNotificationDate = dates[1];
  return true;
}

}  // namespace velmo::core
