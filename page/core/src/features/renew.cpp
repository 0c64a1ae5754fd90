/*
 * Makes an earlier choice again from the `renew` value in the page address, which is base64 of a
 * JSON object. The steps run in a fixed order, each resting on the one before: profile, channel,
 * search for the title, first broadcast after the given day, date in the guide, then the time
 * slot. A step that fails shows its own message and stops there, and the selections already made
 * stay in place. The search itself is left to Search.
 */
#include "features/renew.h"

#include <algorithm>

#include "core.h"
#include "velmo/js/decode.h"
#include "velmo/time/formats.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;
using js::member;
using js::textAt;

void Renew::run() {
  auto value = js::queryValue(ports().pageAddress(), "renew");
  if (!value) return;
  auto bytes = js::base64Decode(*value);
  // Each decoded byte is read as one Latin-1 character, so accented letters must have been encoded
  // that way before the base64 step.
  auto payload = bytes ? js::parseJson(js::latin1ToUtf8(*bytes)) : std::nullopt;
  if (!payload || !payload->is_object()) {
    // A link that cannot be read is ignored; the page opens as without it.
    ports().consoleLine("Ignored renew link: not base64 of a JSON object");
    return;
  }
  renewWith(*payload);
}

// The payload is taken by value because the coroutine goes on after run() has returned; a
// reference to run()'s local would dangle after the first wait.
Detached Renew::renewWith(Json payload) {
  Dialogs& dialogs = core_.dialogs;
  std::string address = ports().pageAddress();
  // The query and fragment are cut off, so "page?renew=abc#top" becomes "page" and reloading does
  // not start the renewal again. This comes before the checks, so it holds for failed renewals
  // too.
  address = address.substr(0, address.find_first_of("?#"));
  ports().replaceHistory(address);
  dialogs.showSpinner("Recherche du programme\u2026");
  auto fail = [&](const std::string& text) {
    dialogs.hideSpinner();
    dialogs.showError("Une erreur est survenue : " + text);
  };

  const Json* profile = member(payload, "profile");
  const auto& profiles = core_.session.profiles;
  int profileIndex = -1;
  for (std::size_t i = 0; profile && i < profiles.size(); ++i) {
    const Json id = idOf(profiles[i]);
    // Same value and same kind: the text "2" is not the number 2.
    const bool sameKind =
        (id.is_string() && profile->is_string()) || (id.is_number() && profile->is_number());
    if (sameKind && id == *profile) {
      profileIndex = static_cast<int>(i);
      break;
    }
  }
  if (profileIndex < 0) {
    dialogs.hideSpinner();
    dialogs.showError("Le profil OQEE demandé n'existe pas ou plus.");
    co_return;
  }
  core_.session.selectedProfileIndex = profileIndex;

  const std::string channelName = textAt(member(payload, "channel")).value_or("");
  int channelIndex = -1;
  // The name is looked up among the filtered channels, but what is stored is the entry's own
  // `index`, not its position in this loop.
  for (const auto& c : core_.channels.filteredChannels())
    if (c.name == channelName) {
      channelIndex = c.index;
      break;
    }
  if (channelIndex < 0) {
    fail("Aucun programme n'a été trouvé avec les critères demandés (la chaine " + channelName +
         " n'a pas été trouvée).");
    co_return;
  }
  core_.channels.selectedChannelIndex = channelIndex;

  const Json* program = member(payload, "program");
  const std::string title = program ? textAt(member(*program, "title")).value_or("") : "";
  // The hour may be text or a number, so "20" and 20 give the same query. Anything else gives an
  // empty text.
  auto hour = [&](const char* key) {
    const Json* v = program ? member(*program, key) : nullptr;
    return v && (v->is_string() || v->is_number()) ? js::jsText(*v) : std::string();
  };
  HttpRequest request =
      core_.search.searchRequest(channelName, title, hour("after"), hour("before"));
  SearchReply reply = co_await core_.search.askSearch(std::move(request));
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
  // The first ten characters are the day, compared as text. With a start date of 2030-06-10, a
  // broadcast on the 10th is passed over and one on the 11th is taken. The first match in the
  // answer's order wins; a missing start date lets the first broadcast through.
  auto next = std::find_if(reply.found.guide.begin(), reply.found.guide.end(), [&](const Found& b) {
    return b.startFormatted.substr(0, 10) > startDate;
  });
  if (next == reply.found.guide.end()) {
    fail("Aucun programme n'a été trouvé avec les critères demandés.");
    co_return;
  }
  const std::string day = next->startFormatted.substr(0, 10);
  if (!core_.guide.selectDate(day)) {
    fail("Aucun programme n'a été trouvé avec les critères demandés (la date " + day +
         " n'a pas été trouvée).");
    co_return;
  }
  auto lastFive = [](const std::string& text) {
    return text.size() >= 5 ? text.substr(text.size() - 5) : std::string();
  };
  const std::string s = lastFive(next->startFormatted);
  const std::string e = lastFive(next->endFormatted);
  std::optional<vt::TimeSlot> fitting;
  // The slots are read only now because they are those of the date just selected.
  for (const auto& slot : core_.guide.selectedDateTranchesHoraires()) {
    auto [from, to] = vt::splitSlotLabel(slot.time);
    if (from.size() != 5 || to.size() != 5) continue;
    // A slot that passes midnight gets an end above 24, so 22:00 to 02:00 becomes 22:00 to 26:00
    // and a broadcast from 23:00 to 23:50 fits as text.
    if (from > to) to = std::to_string(std::stoi(to.substr(0, 2)) + 24) + to.substr(2);
    if (from <= s && to >= e) fitting = slot;
  }
  // If several slots hold the broadcast the last one is used; if none does, the time stays as it
  // was and no error is shown.
  if (fitting) core_.guide.selectedTime = *fitting;
  dialogs.hideSpinner();
}

}  // namespace velmo::core
