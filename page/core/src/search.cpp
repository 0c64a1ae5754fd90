// Later broadcasts of the chosen programmes (the programme-search service), renewal reminders
// with the companion service, and the renew flow of a reminder's link.
#include <algorithm>
#include <cmath>
#include <set>

#include "app_impl.h"
#include "velmo/operator/text.h"
#include "velmo/time/formats.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;
using oqee::member;
using oqee::textAt;

namespace {

constexpr const char* kSearchUnanswered =
    "La recherche des autres diffusions du programme n'a pas abouti : le service de recherche ne "
    "répond pas ou sa réponse est illisible.";
constexpr const char* kServiceUnanswered =
    "Le service de rappel ne répond pas ou sa réponse est illisible. Réessayez dans un instant.";
// Fallback for a refusal whose error carries no text message of its own.
constexpr const char* kServiceRefused = "Le service de rappel a refusé la demande.";
constexpr const char* kReminderNeedsProgramme =
    "Un rappel n'est possible que pour un programme choisi dans le guide.";

// Returns nullopt when `success` is not true, which askSearch reports as answered but
// unsuccessful. A malformed guide entry is skipped by itself and does not spoil the rest, and a
// missing or non-array `guide` gives an empty list.
std::optional<SearchAnswer> readSearch(const Json& answer) {
  if (!oqee::isTrue(member(answer, "success"))) return std::nullopt;
  SearchAnswer out;
  if (const Json* guide = member(answer, "guide"); guide && guide->is_array()) {
    for (const Json& b : *guide) {
      auto start = textAt(member(b, "startFormatted"));
      auto end = textAt(member(b, "endFormatted"));
      auto startTs = oqee::numberAt(member(b, "startTimestamp"));
      auto endTs = oqee::numberAt(member(b, "endTimestamp"));
      // Ten characters is the minimum because the callers cut the day out of `startFormatted` with
      // substr(0, 10) and compare it as text. The size limit on the timestamps matters to
      // findSimilarPrograms, which casts them to an Instant.
      if (!start || start->size() < 10 || !startTs || !endTs || std::fabs(*startTs) > 1e15 ||
          std::fabs(*endTs) > 1e15)
        continue;
      out.guide.push_back(
          {*start, end.value_or(""), textAt(member(b, "title")).value_or(""), *startTs, *endTs});
    }
  }
  // The limit may arrive as a number or as text made only of digits. Text such as "-5", "1.5" or
  // "" is ignored and leaves `ms` unset.
  const Json* until = member(answer, "untilTimestamp");
  std::optional<double> ms;
  if (until && until->is_number())
    ms = oqee::numberAt(until);
  else if (auto text = textAt(until);
           text && !text->empty() && text->find_first_not_of("0123456789") == std::string::npos)
    ms = oqee::jsNumber(*text);
  // A value outside this range leaves `until` empty, the same as an answer that gave no limit, so
  // the cast never sees a negative or non-finite number.
  if (ms && std::isfinite(*ms) && *ms >= 0 && *ms < 253402300799000.0)
    out.until = static_cast<vt::Instant>(*ms);
  return out;
}

std::string jsNumberText(double v) { return oqee::jsText(Json(v)); }

// "Titre - S2E14" -> "Titre".
std::string withoutEpisodeSuffix(const std::string& title) {
  // The search runs from the end, so an earlier " - S" inside the title does no harm. For "Titre -
  // S2E14" `at` is 5 and `rest` is "2E14". "Film - Saison 3" also matches here, but `rest` is then
  // "aison 3" and the first digits() call rejects it.
  std::size_t at = title.rfind(" - S");
  if (at == std::string::npos) return title;
  std::string_view rest = std::string_view(title).substr(at + 4);
  std::size_t i = 0;
  // Moves `i` past a run of digits and tells whether there was at least one, so "SE4" and "S2E" do
  // not count as suffixes.
  auto digits = [&] {
    std::size_t from = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    return i > from;
  };
  if (!digits() || i >= rest.size() || rest[i] != 'E') return title;
  ++i;
  // The episode number must end the title: "Titre - S2E14 bis" is returned whole.
  if (!digits() || i != rest.size()) return title;
  return title.substr(0, at);
}

std::string twoDigits(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// atob: standard alphabet, ASCII white space ignored, padding optional but exact.
std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') clean += c;
  // Padding is removed only when it completes a group of four. "TQ==" becomes "TQ", while "TQ="
  // keeps its sign, which the loop below then rejects as a character outside the alphabet.
  if (clean.size() % 4 == 0 && !clean.empty() && clean.back() == '=') {
    clean.pop_back();
    if (!clean.empty() && clean.back() == '=') clean.pop_back();
  }
  // One leftover character holds 6 bits, too few for a byte, so no valid input has this length.
  if (clean.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : clean) {
    int v = (c >= 'A' && c <= 'Z')   ? c - 'A'
            : (c >= 'a' && c <= 'z') ? c - 'a' + 26
            : (c >= '0' && c <= '9') ? c - '0' + 52
            : c == '+'               ? 62
            : c == '/'               ? 63
                                     : -1;
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits and a byte leaves as soon as 8 are waiting. With "TWE=", T (19)
    // and W (22) give 1238 with 12 bits; shifting right by 4 yields 77, "M". E (4) brings the
    // waiting bits to 10, and the next byte is 97, "a". The 2 bits left at the end are dropped.
    // Old high bits shift out of the unsigned buffer harmlessly, since at most 12 are ever needed.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Each byte taken as one character (U+0000 to U+00FF), written as UTF-8.
std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      // Two bytes are enough for values up to 0xFF: 0xE9 becomes 0xC3 0xA9, the top two bits going
      // in the first byte and the low six in the second.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace

// ---- Programme-search service --------------------------------------------------------------

HttpRequest App::Impl::searchRequest(const std::string& channel, const std::string& title,
                                     const std::string& after, const std::string& before) const {
  // Each value is encoded separately, so a title containing "&" or "=" stays inside its own
  // parameter. `after` and `before` may be full times or bare hours, as both kinds are passed by
  // the callers.
  return HttpRequest("GET", oqee::joinBase(settings.programmeSearchAddress, "/api/") +
                                "?channel=" + oqee::encodeUriComponent(channel) +
                                "&searchType=same&search=" + oqee::encodeUriComponent(title) +
                                "&after=" + oqee::encodeUriComponent(after) +
                                "&before=" + oqee::encodeUriComponent(before));
}

// Rebuilds the list of later broadcasts, asking the service about one chosen programme at a time
// and grouping the results by day. The result is false only when a newer search has taken over;
// errors and an incomplete selection still return true, because this run was the latest one.
Task<bool> App::Impl::findSimilarPrograms() {
  // Raised before the early return too, so a search still waiting for its answer finds a different
  // number and stops instead of adding to the list cleared here.
  const std::uint64_t search = ++searchGeneration_;
  state.similarPrograms.clear();
  std::set<std::string> seen;
  const auto chosen = selectedProgrammes();
  const Channel* channel = selectedChannel();
  if (!channel || !state.selectedDate) co_return true;
  // The name and the day are copied because the loop suspends at each request, and the selection
  // can change in the meantime.
  const std::string channelName = channel->name;
  const std::string chosenDay = state.selectedDate->iso;

  for (const auto& p : chosen) {
    std::string after = p.startTime.substr(0, 5);
    std::string before = p.endTime.substr(0, 5);
    // Equal times would describe an empty interval, so the end moves one hour on: "20:50" to
    // "20:50" becomes "20:50" to "21:50". The modulo turns 23 into "00".
    if (after == before && before.size() == 5)
      before = twoDigits((std::stoi(before.substr(0, 2)) + 1) % 24) + before.substr(2);
    const std::string title = withoutEpisodeSuffix(p.title);

    HttpRequest first = searchRequest(channelName, title, after, before);
    SearchReply reply = co_await askSearch(std::move(first));
    // An empty guide passes this test as well as one with nothing after the chosen day. The second
    // request then uses hours alone, "20" instead of "20:50", and its reply replaces the first one
    // entirely, even if it failed.
    if (reply.answered && reply.success &&
        std::none_of(reply.found.guide.begin(), reply.found.guide.end(),
                     [&](const Found& b) { return b.startFormatted.substr(0, 10) > chosenDay; })) {
      HttpRequest wider =
          searchRequest(channelName, title, after.substr(0, 2), before.substr(0, 2));
      reply = co_await askSearch(std::move(wider));
    }
    // A newer search has started: this one's results would land in the wrong map.
    if (search != searchGeneration_) co_return false;
    // No answer ends the whole search, keeping the groups already built from earlier programmes. A
    // refusal, just below, only skips the current programme.
    if (!reply.answered) {
      showError(kSearchUnanswered);
      co_return true;
    }
    if (!reply.success) continue;
    const SearchAnswer& found = reply.found;
    // When several programmes are chosen, the last reply that carries a limit wins.
    if (found.until) state.endAvailabilityProgramFromGuide = *found.until;
    for (const auto& b : found.guide) {
      const std::string day = b.startFormatted.substr(0, 10);
      if (day <= chosenDay) continue;
      // `seen` covers the whole run, so a broadcast returned for two chosen programmes is listed
      // once. Differing start or end times make it a separate entry.
      const std::string key =
          b.title + jsNumberText(b.startTimestamp) + jsNumberText(b.endTimestamp);
      if (!seen.insert(key).second) continue;
      auto midnight = vt::newDate(day);
      if (!midnight.ok()) continue;
      const std::string label = vt::newIntlDateTimeFormat(midnight.value(), vt::Format::kLongDate);
      // Groups are matched by their displayed label and stay in the order in which their days
      // first turn up; nothing sorts them afterwards.
      auto group = std::find_if(state.similarPrograms.begin(), state.similarPrograms.end(),
                                [&](const auto& entry) { return entry.first == label; });
      if (group == state.similarPrograms.end()) {
        state.similarPrograms.emplace_back(label, DayGroup{});
        // Adding an element can invalidate iterators, so the position is taken afresh.
        group = state.similarPrograms.end() - 1;
      }
      const auto startMs = static_cast<vt::Instant>(b.startTimestamp);
      const auto endMs = static_cast<vt::Instant>(b.endTimestamp);
      group->second.horaires.push_back({day, vt::toTimestamp(startMs), vt::toTimestamp(endMs),
                                        vt::newIntlDateTimeFormat(startMs, vt::Format::kTime),
                                        vt::newIntlDateTimeFormat(endMs, vt::Format::kTime),
                                        b.title, false});
    }
  }
  co_return true;
}

// Gives three outcomes: `answered` stays false when nothing came back or the body could not be
// read as an object, `success` stays false when the service refused, and `found` is filled only
// when both are true.
Task<SearchReply> App::Impl::askSearch(HttpRequest request) {
  HttpResult result = co_await http(std::move(request));
  SearchReply reply;
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer) co_return reply;
  reply.answered = true;
  auto found = readSearch(*answer);
  reply.success = found.has_value();
  if (found) reply.found = std::move(*found);
  co_return reply;
}

Detached App::Impl::searchSame() {
  state.loading.searchSame = true;
  bool latest = co_await findSimilarPrograms();
  // After a false result the loading flag belongs to the newer search; clearing it here could hide
  // a request still under way.
  if (latest) state.loading.searchSame = false;
}

}  // namespace velmo::core

namespace velmo::core {
namespace {

// Companion service calls share one endpoint and differ by the `action` field of the JSON body.
HttpRequest serviceRequest(const std::string& endpoint, const Json& body) {
  return HttpRequest("POST", endpoint, {HttpHeader("Content-Type", "application/json")},
                     oqee::dumpJson(body));
}

}  // namespace

// ---- Renewal reminders ---------------------------------------------------------------------

std::optional<Json> App::Impl::renewPayload() const {
  // Builds the same keys that renewWith reads back. The emptiness test below must come first,
  // since front() and back() are undefined on an empty container.
  const auto chosen = selectedProgrammes();
  const Channel* channel = selectedChannel();
  const Json* profile = selectedProfile();
  if (chosen.empty() || !channel || !profile || state.enregistrementsToDo.empty())
    return std::nullopt;
  const Programme& first = chosen.front();
  const std::string startHour = first.startTime.substr(0, 2);
  std::string endHour = first.endTime.substr(0, 2);
  // A programme starting and ending within one hour, such as 20:10 to 20:50, gets "20" and "21" so
  // that the two bounds differ. The digit test keeps std::stoi from throwing.
  if (endHour == startHour && startHour.size() == 2 &&
      startHour.find_first_not_of("0123456789") == std::string::npos)
    endHour = std::to_string((std::stoi(startHour) + 1) % 24);
  Json payload = Json::object();
  // The end of the last recording is used as the lower bound: renewWith accepts only a broadcast
  // on a later day.
  payload["startDate"] = vt::dateToYYYYMMDD(vt::toInstant(state.enregistrementsToDo.back().end));
  payload["channel"] = channel->name;
  payload["profile"] = idOf(*profile);
  payload["program"] = Json::object(
      {{"title", withoutEpisodeSuffix(first.title)}, {"before", endHour}, {"after", startHour}});
  return payload;
}

// With both address and code known the reminder is sent at once. Otherwise the wanted action is
// stored with the dialog, and nextActionAfterCheckEmail picks it up from there. The answer to this
// request is not read.
void App::Impl::notifyMe() {
  if (!state.email.empty() && !state.code.empty()) {
    setReminder();
    return;
  }
  state.modals.check_email.action = "setReminder";
  state.modals.check_email.show = true;
  sendAndForget(serviceRequest(settings.serviceEndpoint,
                               Json::object({{"action", "check_email"}, {"email", state.email}})));
}

void App::Impl::nextActionAfterCheckEmail() {
  if (state.modals.check_email.action == "setReminder")
    setReminder();
  else if (state.modals.check_email.action == "getReminders")
    getReminders();
}

// Reads a companion service answer; shows the code dialog again or the error when refused.
bool App::Impl::serviceAnswerOk(const HttpResult& result, const char* pendingAction) {
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer) {
    showError(kServiceUnanswered);
    return false;
  }
  if (oqee::isTrue(member(*answer, "success"))) return true;
  const Json* error = member(*answer, "error");
  // A wrong code reopens the dialog without an error message. Clearing it makes notifyMe ask
  // again, and storing `pendingAction` lets the interrupted operation restart after a new code is
  // entered.
  if (error && textAt(member(*error, "code")) == "incorrect_code") {
    state.code.clear();
    state.modals.check_email.action = pendingAction;
    state.modals.check_email.show = true;
    return false;
  }
  auto message = error ? textAt(member(*error, "message")) : std::nullopt;
  showError(message && !message->empty() ? *message : kServiceRefused);
  return false;
}

// The payload is checked before the spinner opens, so a missing selection shows its error with no
// request made.
Detached App::Impl::setReminder() {
  auto payload = renewPayload();
  if (!payload) {
    showError(kReminderNeedsProgramme);
    co_return;
  }
  state.modals.spinner.show = true;
  Json body = Json::object();
  body["action"] = "reminder";
  body["email"] = state.email;
  body["code"] = state.code;
  body["date"] = state.selectedNotificationDate;
  body["records"] = *payload;
  HttpRequest request = serviceRequest(settings.serviceEndpoint, body);
  HttpResult result = co_await http(std::move(request));
  state.modals.spinner.show = false;
  if (!serviceAnswerOk(result, "setReminder")) co_return;
  state.modals.success_reminder.show = true;
  // Reached only once the service has accepted the request, so a refused code is never stored.
  ports_.storageSet("velmo_email", state.email);
  ports_.storageSet("velmo_code", state.code);
}

Detached App::Impl::getReminders() {
  state.modals.spinner.show = true;
  // Emptied before the request, so a failure leaves an empty list and not the reminders of an
  // earlier call.
  state.existingReminders = Json::array();
  Json body =
      Json::object({{"action", "get_reminders"}, {"email", state.email}, {"code", state.code}});
  HttpRequest request = serviceRequest(settings.serviceEndpoint, body);
  HttpResult result = co_await http(std::move(request));
  state.modals.spinner.show = false;
  if (!serviceAnswerOk(result, "getReminders")) co_return;
  // The body is parsed again because serviceAnswerOk returns only a verdict. The list is copied
  // out while `answer`, which `reminders` points into, is still alive.
  auto answer = oqee::answerObject(result.body);
  if (const Json* reminders = answer ? member(*answer, "reminders") : nullptr;
      reminders && reminders->is_array())
    state.existingReminders = *reminders;
}

// ---- Renew flow ----------------------------------------------------------------------------

void App::Impl::renewFlow() {
  // The value goes through base64, then bytes to UTF-8, then JSON. The run counter rises as soon
  // as the key is present, even if a later step cannot read the value.
  auto value = queryValue(ports_.pageAddress(), "renew");
  if (!value) return;
  ++renewFlowRuns;
  auto bytes = base64Decode(*value);
  auto payload = bytes ? oqee::parseJson(latin1ToUtf8(*bytes)) : std::nullopt;
  if (!payload || !payload->is_object()) return;  // a link that cannot be read is ignored
  renewWith(*payload);
}

// Restores profile, channel, day and time slot in that order, stopping at the first step that
// fails; selections already made then stay in place. The payload is taken by value so that it
// lives in the coroutine frame, and pointers such as `program` remain valid across the wait.
Detached App::Impl::renewWith(Json payload) {
  std::string address = ports_.pageAddress();
  // Cutting at the first "?" or "#" removes the `renew` key that renewFlow looks for. With neither
  // present, substr keeps the whole address.
  address = address.substr(0, address.find_first_of("?#"));
  ports_.replaceHistory(address);
  state.modals.spinner.message = "Recherche du programme\u2026";
  state.modals.spinner.show = true;
  auto fail = [&](const std::string& text) {
    state.modals.spinner.show = false;
    showError("Une erreur est survenue : " + text);
  };

  const Json* profile = member(payload, "profile");
  int profileIndex = -1;
  // A payload without a profile skips the loop and ends in the same error as an unknown one.
  for (std::size_t i = 0; profile && i < state.oqee.profiles.size(); ++i) {
    const Json id = idOf(state.oqee.profiles[i]);
    // Same value and same kind: the text "2" is not the number 2.
    const bool sameKind =
        (id.is_string() && profile->is_string()) || (id.is_number() && profile->is_number());
    if (sameKind && id == *profile) profileIndex = static_cast<int>(i);
    if (profileIndex >= 0) break;
  }
  if (profileIndex < 0) {
    state.modals.spinner.show = false;
    showError("Le profil OQEE demandé n'existe pas ou plus.");
    co_return;
  }
  state.selectedProfileIndex = profileIndex;

  const std::string channelName = textAt(member(payload, "channel")).value_or("");
  int channelIndex = -1;
  for (const auto& c : filteredChannels())
    if (c.name == channelName) {
      // The channel's own index is kept, not its position in the filtered list, as the two can
      // differ.
      channelIndex = c.index;
      break;
    }
  if (channelIndex < 0) {
    fail("Aucun programme n'a été trouvé avec les critères demandés (la chaine " + channelName +
         " n'a pas été trouvée).");
    co_return;
  }
  state.selectedChannelIndex = channelIndex;

  const Json* program = member(payload, "program");
  const std::string title = program ? textAt(member(*program, "title")).value_or("") : "";
  // Hours may be text or numbers, so "20" and 20 give the same query; a missing one becomes an
  // empty parameter.
  auto hour = [&](const char* key) {
    const Json* v = program ? member(*program, key) : nullptr;
    return v && (v->is_string() || v->is_number()) ? oqee::jsText(*v) : std::string();
  };
  HttpRequest request = searchRequest(channelName, title, hour("after"), hour("before"));
  SearchReply reply = co_await askSearch(std::move(request));
  if (!reply.answered || !reply.success) {
    fail("Problème lors de la recherche d'un programme correspondant.");
    co_return;
  }
  if (reply.found.guide.empty()) {
    std::string until = reply.found.until ? vt::newIntlDateTimeFormat(
                                                *reply.found.until, vt::Format::kDateTimeNoWeekday)
                                          : std::string();
    fail("Aucun programme nommé \"" + title + "\" n'a été trouvé sur " + channelName +
         " d'ici le " + until);
    co_return;
  }
  const std::string startDate = textAt(member(payload, "startDate")).value_or("");
  // Takes the first match in the order the service sent. The comparison is strict, so a broadcast
  // on `startDate` itself is passed over. An empty `startDate` sorts before any day and accepts
  // the first entry.
  auto next = std::find_if(reply.found.guide.begin(), reply.found.guide.end(), [&](const Found& b) {
    return b.startFormatted.substr(0, 10) > startDate;
  });
  if (next == reply.found.guide.end()) {
    fail("Aucun programme n'a été trouvé avec les critères demandés.");
    co_return;
  }
  const std::string day = next->startFormatted.substr(0, 10);
  const auto& days = dates();
  auto chosenDay =
      std::find_if(days.begin(), days.end(), [&](const vt::Day& d) { return d.iso == day; });
  if (chosenDay == days.end()) {
    fail("Aucun programme n'a été trouvé avec les critères demandés (la date " + day +
         " n'a pas été trouvée).");
    co_return;
  }
  state.selectedDate = *chosenDay;
  // The last five characters are taken as the time of day. The length test matters mostly for the
  // end, which readSearch allows to be empty; `e` is then "" and only the start decides which slot
  // fits.
  const std::string s = next->startFormatted.size() >= 5
                            ? next->startFormatted.substr(next->startFormatted.size() - 5)
                            : std::string();
  const std::string e = next->endFormatted.size() >= 5
                            ? next->endFormatted.substr(next->endFormatted.size() - 5)
                            : std::string();
  std::optional<vt::TimeSlot> fitting;
  for (const auto& slot : selectedDateTranchesHoraires()) {
    auto [from, to] = vt::splitSlotLabel(slot.time);
    if (from.size() != 5 || to.size() != 5) continue;
    // A slot running past midnight gets an end beyond 24 so that text comparison still works:
    // "22:00" to "02:00" becomes "22:00" to "26:00", which contains a broadcast from "23:00" to
    // "23:50".
    if (from > to) to = std::to_string(std::stoi(to.substr(0, 2)) + 24) + to.substr(2);
    // The loop does not stop at a match, so the last of several fitting slots is used. If none
    // fits, the selected time stays as it was.
    if (from <= s && to >= e) fitting = slot;
  }
  if (fitting) state.selectedTime = *fitting;
  state.modals.spinner.show = false;
}

}  // namespace velmo::core
