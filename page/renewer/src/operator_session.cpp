/*
 * Puts the renewer's questions to the operator as blocking requests and turns each answer into
 * plain structs, or into French text that says why there is none. login() comes first: it fills
 * the token and the profile list that the later calls rely on. Most calls go through ask(), which
 * settles transport and JSON failures, so each method has only the answer's own content to judge.
 * Booking also needs rights, fetched at the first creation and then kept in the session. Guide
 * windows are kept too, so asking again about the same window costs no request.
 */
#include "operator_session.h"

#include <algorithm>
#include <charconv>

#include "velmo/js/text.h"
#include "velmo/operator/client.h"

namespace velmo::renewer {
namespace {

namespace oqee = velmo::oqee;
namespace js = velmo::js;
using velmo::series::BookedRecording;
using velmo::series::Candidate;

// Times the guide may send us to another start before we give up; with the first request that
// makes four at most.
constexpr int kMaxAlignments = 3;

std::string unanswered(const HttpResult& r) {
  return "pas de réponse (" + (r.failure.empty() ? std::string("erreur réseau") : r.failure) + ")";
}

// Nothing for a missing, negative or too large value. The upper bound also keeps sums such as
// start + duration + margin far below the 64-bit limit.
std::optional<std::int64_t> seconds(const Json* value) {
  const auto v = js::integerAt(value);
  if (!v || *v < 0 || *v > 253402300799) return std::nullopt;
  return v;
}

}  // namespace

// An id held as text becomes a JSON number again when that loses nothing: "612" goes out as 612,
// while "0612" stays text because a number would drop its zero. Fifteen digits at most keeps
// std::stoll from overflowing and the value exact even where numbers are doubles. remove() uses it
// for recording ids too.
Json channelIdValue(const std::string& channelId) {
  const bool digits =
      !channelId.empty() && channelId.size() <= 15 && channelId[0] != '0' &&
      std::all_of(channelId.begin(), channelId.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? Json(std::stoll(channelId)) : Json(channelId);
}

// The HTTP status is not judged here: an error status with a JSON object as its body still reaches
// the caller, which reads the refusal from the object. The status only shows in the message when
// the body is unreadable.
Got<Json> OperatorSession::ask(const oqee::HttpRequest& request) {
  const HttpResult r = http_.send(request);
  if (!r.answered) return {std::nullopt, unanswered(r)};
  auto answer = oqee::answerObject(r.body);
  if (!answer) return {std::nullopt, "réponse illisible (HTTP " + std::to_string(r.status) + ")"};
  return {std::move(answer), ""};
}

std::string OperatorSession::login() {
  const auto got = ask(oqee::loginRequest(settings_.operatorApi));
  if (!got.value) return "Connexion à Free impossible : " + got.error;
  const auto login = oqee::readLogin(*got.value);
  if (login.outcome != oqee::Outcome::kOk) {
    return "Connexion à Free refusée : velmo-renew doit tourner sur la connexion Free du foyer.";
  }
  // Set only after an accepted login, so a failed one leaves the earlier token and profiles in
  // place.
  token_ = login.token;
  profiles_ = login.profiles;
  return {};
}

// Gives the id inside the stored profile, not the profile itself. The pointer lives in profiles_,
// so it must not be kept across another login(). The comparison is between JSON values: the number
// 12 does not match the text "12".
const Json* OperatorSession::profile(const Json& id) const {
  for (const auto& p : profiles_) {
    const Json* pid = js::member(p, "id");
    if (pid && *pid == id) return pid;
  }
  return nullptr;
}

Got<SearchFound> OperatorSession::search(const std::string& channelName,
                                         const std::string& channelId, const std::string& title,
                                         const std::string& after, const std::string& before) {
  const oqee::HttpRequest request(
      "GET", js::joinBase(settings_.programmeSearch, "/api/") +
                 "?channel=" + js::encodeUriComponent(channelName) + "&searchType=same&search=" +
                 js::encodeUriComponent(title) + "&after=" + js::encodeUriComponent(after) +
                 "&before=" + js::encodeUriComponent(before));
  const auto got = ask(request);
  if (!got.value) return {std::nullopt, "recherche de programmes : " + got.error};
  const Json& a = *got.value;
  if (!js::isTrue(js::member(a, "success"))) {
    return {std::nullopt, "la recherche de programmes a échoué"};
  }
  SearchFound found;
  // Milliseconds, as a number or as numeric text, cut to whole seconds: 1700000000500 becomes
  // 1700000000. When neither form can be read, `until` keeps its default and the search still
  // succeeds.
  if (const auto until = js::numberAt(js::member(a, "untilTimestamp"))) {
    found.until = static_cast<std::int64_t>(*until / 1000);
  } else if (const auto text = js::textAt(js::member(a, "untilTimestamp"))) {
    if (const auto n = js::jsNumber(*text)) found.until = static_cast<std::int64_t>(*n / 1000);
  }
  const Json* guide = js::member(a, "guide");
  // A missing guide is a failure, but an empty one is a valid answer with no broadcasts.
  if (!guide || !guide->is_array()) return {std::nullopt, "réponse de recherche sans « guide »"};
  for (const Json& b : *guide) {
    const auto t = js::textAt(js::member(b, "title"));
    const auto start = js::integerAt(js::member(b, "startTimestamp"));
    const auto end = js::integerAt(js::member(b, "endTimestamp"));
    if (!t || !start || !end) continue;  // an odd entry is skipped, the others kept
    // The id is left empty because none is read from these entries, and the channel is the one the
    // caller asked for.
    found.broadcasts.push_back(Candidate{"", channelId, *t, *start / 1000, *end / 1000});
  }
  return {std::move(found), ""};
}

Got<std::vector<GuideEntry>> OperatorSession::guideAround(const Json& profile,
                                                          const std::string& channelId,
                                                          std::int64_t at) {
  // Rounds down to the start of a window, for negative times too, where % alone gives a negative
  // remainder. With a window of 3600, 7300 gives 7200 and -100 gives -3600.
  std::int64_t ts = at - ((at % kGuideWindowSeconds) + kGuideWindowSeconds) % kGuideWindowSeconds;
  const std::string key = js::jsText(profile) + "|" + channelId + "|" + std::to_string(ts);
  if (const auto it = windows_.find(key); it != windows_.end()) return {it->second, ""};
  for (int attempt = 0; attempt <= kMaxAlignments; ++attempt) {
    const std::string address = oqee::guideOperatorAddress(
        settings_.operatorApi, channelIdValue(channelId), std::to_string(ts));
    const auto got = ask(oqee::guideRequest(settings_.guideProxy, address, profile, token_));
    if (!got.value) return {std::nullopt, "guide des programmes : " + got.error};
    const auto guide = oqee::readGuide(*got.value);
    if (guide.kind == oqee::GuideAnswer::Kind::kAlign) {
      // At most 15 characters, so the number cannot overflow. Empty text, or anything left after
      // the digits, is refused below.
      const std::string digits = guide.alignTo.substr(0, 15);
      std::int64_t next = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), next);
      if (error != std::errc() || end != digits.data() + digits.size())
        return {std::nullopt, "guide des programmes : alignement illisible"};
      ts = next;
      continue;
    }
    if (guide.kind != oqee::GuideAnswer::Kind::kOk) {
      return {std::nullopt,
              "guide des programmes : " +
                  (guide.errorText.empty() ? std::string("refusé") : guide.errorText)};
    }
    std::vector<GuideEntry> entries;
    for (const auto& p : guide.programmes) {
      // The id is kept twice: as the JSON value received, the form createBroadcast() takes, and as
      // text in the candidate.
      entries.push_back(
          GuideEntry{p.diffusion_id, Candidate{js::jsText(p.diffusion_id), channelId, p.title,
                                               p.start, p.end, p.description}});
    }
    // Stored under the key made before any alignment, so the same question finds it without being
    // realigned. Failures return earlier and are never stored, so they are asked again.
    windows_[key] = entries;
    return {std::move(entries), ""};
  }
  return {std::nullopt, "guide des programmes : alignement demandé trop de fois"};
}

Got<std::vector<BookedRecording>> OperatorSession::recordings(const Json& profile) {
  const auto got = ask(oqee::myListRequest(settings_.operatorApi, token_, profile));
  if (!got.value) return {std::nullopt, "liste des enregistrements : " + got.error};
  const Json& a = *got.value;
  const Json* groups = js::member(a, "result");
  if (!js::isTrue(js::member(a, "success")) || !groups || !groups->is_array()) {
    return {std::nullopt, "liste des enregistrements refusée"};
  }
  std::vector<BookedRecording> out;
  for (const Json& g : *groups) {
    const auto key = js::textAt(js::member(g, "key"));
    if (!key ||
        (*key != "records_incoming" && *key != "records_available" && *key != "records_old")) {
      continue;
    }
    const Json* items = js::member(g, "records");
    if (!items || !items->is_array()) continue;
    for (const Json& item : *items) {
      if (js::textAt(js::member(item, "type")) != std::optional<std::string>("record")) continue;
      const Json* id = js::path(item, {"record", "id"});
      const Json* channel = js::path(item, {"record", "channel_id"});
      const auto start = seconds(js::path(item, {"record", "start_time"}));
      const auto duration = seconds(js::path(item, {"record", "duration"}));
      // One incomplete item is dropped without failing the whole list; missing margins, below,
      // merely count as 0.
      if (!id || !js::isId(*id) || !channel || !js::isId(*channel) || !start || !duration) continue;
      const auto before = seconds(js::path(item, {"record", "margin_before"})).value_or(0);
      const auto after = seconds(js::path(item, {"record", "margin_after"})).value_or(0);
      BookedRecording r;
      r.id = js::jsText(*id);
      r.channelId = js::jsText(*channel);
      r.title = js::textAt(js::path(item, {"live", "title"})).value_or("");
      r.start = *start;
      // The end includes the margin after, but the start leaves out the margin before, which is
      // kept apart. Start 1000, duration 600 and margins 120 and 300 give 1000 to 1900 with
      // marginBefore 120; the calendar then subtracts it and starts at 880.
      r.end = *start + *duration + after;
      r.marginBefore = before;
      out.push_back(std::move(r));
    }
  }
  return {std::move(out), ""};
}

Got<Quota> OperatorSession::quota(const Json& profile) {
  const auto got = ask(oqee::quotaRequest(settings_.operatorApi, profile, token_));
  if (!got.value) return {std::nullopt, "quota : " + got.error};
  const auto used = seconds(js::path(*got.value, {"result", "current_use"}));
  const auto free = seconds(js::path(*got.value, {"result", "free"}));
  if (!js::isTrue(js::member(*got.value, "success")) || !used || !free) {
    return {std::nullopt, "quota refusé"};
  }
  return {Quota{*used, *free}, ""};
}

Got<std::map<std::string, std::string>> OperatorSession::channelNames() {
  const auto got = ask(oqee::servicePlanRequest(settings_.operatorApi));
  if (!got.value) return {std::nullopt, "liste des chaînes : " + got.error};
  const auto plan = oqee::readServicePlan(*got.value);
  if (plan.outcome != oqee::Outcome::kOk) return {std::nullopt, "liste des chaînes refusée"};
  std::map<std::string, std::string> names;
  // Keyed by the same text form as BookedRecording::channelId, so a recording's channel can be
  // looked up directly.
  for (const auto& c : plan.channels) names[js::jsText(c.id)] = c.name;
  return {std::move(names), ""};
}

// On success rights_ is set, which is what lets both create methods dereference it. A failure is
// not remembered: the next creation asks again.
std::string OperatorSession::ensureRights() {
  if (rights_) return {};
  const auto got = ask(oqee::rightsRequest(settings_.operatorApi, token_));
  if (!got.value) return std::string(oqee::kRightsError) + " (" + got.error + ")";
  auto token = oqee::readRights(*got.value);
  if (!token) return std::string(oqee::kRightsError);
  rights_ = std::move(*token);
  return {};
}

std::string OperatorSession::createBroadcast(const Json& profile, const Json& diffusionId,
                                             std::int64_t before, std::int64_t after) {
  if (auto why = ensureRights(); !why.empty()) return why;
  oqee::RecordTask task;
  task.diffusion_id = diffusionId;
  task.marge_before = before;
  task.marge_after = after;
  const auto got =
      ask(oqee::createRecordRequest(settings_.operatorApi, task, *rights_, profile, token_));
  if (!got.value) return got.error;
  const auto outcome = oqee::readCreateRecord(*got.value);
  if (outcome.kind == oqee::CreateOutcome::Kind::kDone) return {};
  // Empty text means booked, so a refusal without a reason must be given one here or it would pass
  // for a success.
  return outcome.error.empty() ? std::string("refusé par Free") : outcome.error;
}

// Books a span of time on a channel rather than a broadcast of the guide. No margins are set, so
// they stay at RecordTask's defaults.
std::string OperatorSession::createRange(const Json& profile, const std::string& channelId,
                                         std::int64_t start, std::int64_t end) {
  if (auto why = ensureRights(); !why.empty()) return why;
  oqee::RecordTask task;
  task.channel_id = channelIdValue(channelId);
  task.diffusion_id = "";
  task.start = start;
  task.end = end;
  const auto got =
      ask(oqee::createRecordRequest(settings_.operatorApi, task, *rights_, profile, token_));
  if (!got.value) return got.error;
  const auto outcome = oqee::readCreateRecord(*got.value);
  if (outcome.kind == oqee::CreateOutcome::Kind::kDone) return {};
  return outcome.error.empty() ? std::string("refusé par Free") : outcome.error;
}

std::string OperatorSession::remove(const Json& profile, const std::string& recordingId) {
  // Sent without ask(), which would turn an empty or non-JSON body into a failure. The status
  // therefore has to be checked here.
  const auto r = http_.send(oqee::deleteRecordRequest(
      settings_.operatorApi, channelIdValue(recordingId), profile, token_));
  if (!r.answered) return unanswered(r);
  if (r.status >= 400) return "suppression refusée (HTTP " + std::to_string(r.status) + ")";
  // A 200 whose body says it failed is a refusal too; an empty or non-JSON body after a 2xx is
  // the operator's plain acknowledgement.
  if (const auto answer = oqee::answerObject(r.body)) {
    const Json* success = js::member(*answer, "success");
    // An object without a success member counts as accepted; only one that is present and not true
    // is a refusal.
    if (success && !js::isTrue(success)) return "suppression refusée par Free";
  }
  return {};
}

}  // namespace velmo::renewer
