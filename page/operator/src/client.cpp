/*
 * Builds the HTTP requests for the TV service and turns its JSON answers into records for the
 * page. A body goes through answerObject first, and the object it yields goes to the reader that
 * belongs to the request. Each of those readers tests `success` for the boolean true before it
 * takes a payload, and callers must look at the outcome before using the rest. Login and stored
 * lists are accepted whole or not at all, while the guide and the recordings drop unreadable
 * entries and report them in `skipped`. Ids may be text or numbers and are matched by the text
 * jsText gives.
 */
#include "velmo/operator/client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "velmo/js/text.h"
#include "velmo/time/duration.h"
#include "velmo/time/formats.h"

namespace velmo::oqee {
// The operator's wire formats are read with the browser's rules throughout.
using namespace velmo::js;  // NOLINT(google-build-using-namespace): the whole file speaks them
namespace {

namespace vt = velmo::time;

// Year 1970 to year 9999: wider than any guide or recording, narrow enough for every format.
constexpr std::int64_t kMaxSeconds = 253402300799;

// Takes the null that member returns for an absent key, since integerAt does. A fraction is cut
// off, and a number in quotes is refused.
std::optional<std::int64_t> secondsAt(const Json* value) {
  auto v = integerAt(value);
  if (!v || *v < 0 || *v > kMaxSeconds) return std::nullopt;
  return v;
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

// The key order of a JavaScript object: canonical array indexes ascending, then the others in
// the order they were written.
bool isArrayIndex(const std::string& key) {
  // An index has at most 10 digits; longer keys are turned away here, before stoull could throw on
  // one out of range.
  if (key.empty() || key.size() > 10) return false;
  // "0" is an index, "01" is not, because JavaScript would not write the number 1 that way.
  if (key.size() > 1 && key[0] == '0') return false;
  for (char c : key)
    if (c < '0' || c > '9') return false;
  // The largest index is 4294967294, one below the largest 32-bit value.
  return std::stoull(key) < 4294967295ULL;
}

// Numeric keys must be compared as numbers: "10", "b", "2" is visited as 2, 10, b. readServicePlan
// depends on this order, since the first channel with a name wins there. The pointers refer into
// object, which has to outlive the result.
std::vector<const Json*> jsObjectValues(const Json& object) {
  std::vector<std::pair<std::uint64_t, const Json*>> indexed;
  std::vector<const Json*> others;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (isArrayIndex(it.key()))
      indexed.emplace_back(std::stoull(it.key()), &it.value());
    else
      others.push_back(&it.value());
  }
  std::sort(indexed.begin(), indexed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Json*> out;
  for (auto& [_, v] : indexed) out.push_back(v);
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

// Missing, null and non-text values all come out as an empty text, so use textAt where the
// difference matters.
std::string nonEmptyText(const Json* value) {
  auto text = textAt(value);
  return text ? *text : std::string();
}

}  // namespace

std::optional<Json> answerObject(std::string_view body) {
  auto value = parseJson(body);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// ---- Login and profiles --------------------------------------------------------------------

HttpRequest loginRequest(std::string_view apiBase) {
  return HttpRequest("POST", joinBase(apiBase, "/api/v5/user/login"),
                     {HttpHeader("Content-Type", "application/json")}, R"({"type":"ip"})");
}

std::string profileIcon(std::string_view url) { return replaceFirst(url, "%d", "50"); }

LoginAnswer readLogin(const Json& answer) {
  LoginAnswer out;
  if (!isTrue(member(answer, "success"))) {
    out.outcome = Outcome::kRefused;
    return out;
  }
  auto token = textAt(path(answer, {"result", "token"}));
  const Json* profiles = path(answer, {"result", "profiles"});
  // outcome is still kInvalid at this point, so each bare return below reports a payload of the
  // wrong shape.
  if (!token || !profiles || !profiles->is_array()) return out;
  for (const Json& profile : *profiles) {
    const Json* id = member(profile, "id");
    // One profile without a usable id rejects the whole login. The profiles collected so far stay
    // in out, so they count only when outcome is kOk.
    if (!id || !isId(*id)) return out;
    // Works on a copy because the answer is const. An icon already in the profile is overwritten,
    // and a profile without url gets an empty one.
    Json withIcon = profile;
    withIcon["icon"] = profileIcon(nonEmptyText(member(profile, "url")));
    out.profiles.push_back(std::move(withIcon));
  }
  out.token = *token;
  out.outcome = Outcome::kOk;
  return out;
}

std::optional<std::vector<Json>> readStoredProfiles(std::string_view text) {
  auto value = parseJson(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Json> out;
  for (const Json& profile : *value) {
    const Json* id = member(profile, "id");
    // A single bad entry discards the stored list, so the caller never gets part of it.
    if (!id || !isId(*id)) return std::nullopt;
    out.push_back(profile);
  }
  return out;
}

// ---- Channel line-up -----------------------------------------------------------------------

Json Channel::toJson() const {
  // fromJson reads these same six keys back; a key renamed on one side only makes stored line-ups
  // unreadable.
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["nameLowerCase"] = nameLowerCase;
  out["icon"] = icon;
  out["number"] = number;
  out["index"] = index;
  return out;
}

std::optional<Channel> Channel::fromJson(const Json& value) {
  const Json* id = member(value, "id");
  const Json* number = member(value, "number");
  auto name = textAt(member(value, "name"));
  auto lower = textAt(member(value, "nameLowerCase"));
  auto icon = textAt(member(value, "icon"));
  auto index = integerAt(member(value, "index"));
  // The pointers are tested before they are dereferenced, so the order of these conditions
  // matters. The bounds on index also make the cast to int below lossless.
  if (!id || !isId(*id) || !number || !isId(*number) || !name || !lower || !icon || !index ||
      *index < 0 || *index > 1000000)
    return std::nullopt;
  Channel out;
  out.id = *id;
  out.name = *name;
  out.nameLowerCase = *lower;
  out.icon = *icon;
  out.number = *number;
  out.index = static_cast<int>(*index);
  return out;
}

const std::vector<std::string>& channelAllowList() {
  // Built on the first call and kept for the life of the program, which is why a reference can be
  // returned. Entries are compared byte for byte with toUpper's result, so a new one must be in
  // capitals with precomposed accents or it will not match.
  static const std::vector<std::string> names = {
      "CARTOONITO",
      "6TER",
      "AB1",
      "ACTION",
      "ARTE",
      "BEIN SPORTS 1",
      "BEIN SPORTS 2",
      "BEIN SPORTS 3",
      "BFM TV",
      "BOOMERANG",
      "CANAL J",
      "CNEWS",
      "COMÉDIE+",
      "COMEDY CENTRAL",
      "CRIME DISTRICT",
      "CSTAR",
      "DISNEY CHANNEL",
      "DISNEY JUNIOR",
      "FRANCE 2",
      "FRANCE 24",
      "FRANCE 3",
      "FRANCE 4",
      "FRANCE 5",
      "FRANCEINFO",
      "GULLI",
      "HISTOIRE TV",
      "KTO",
      "LCI",
      "L'EQUIPE",
      "M6",
      "MANGAS",
      "MTV",
      "NOVO19",
      "NATIONAL GEOGRAPHIC",
      "NICKELODEON",
      "NICKELODEON JUNIOR",
      "PARIS PREMIÈRE",
      "PIWI +",
      "PLANÈTE+",
      "PLANÈTE+ AVENTURE",
      "PLANÈTE+ CRIME",
      "POLAR+",
      "RMC DÉCOUVERTE",
      "RMC LIFE",
      "RMC STORY",
      "RTL9",
      "SÉRIE CLUB",
      "T18",
      "TCM CINÉMA",
      "TÉLÉTOON",
      "TÉVA",
      "TF1",
      "TF1 SÉRIES FILMS",
      "TFX",
      "TIJI",
      "TMC",
      "TOUTE L'HISTOIRE",
      "TV5 MONDE",
      "TV BREIZH",
      "W9",
  };
  return names;
}

HttpRequest servicePlanRequest(std::string_view apiBase) {
  return HttpRequest("GET", joinBase(apiBase, "/api/v6/service_plan"));
}

// Works in two passes: the channel records are narrowed to the allow-list and stored by id, then
// the line-up decides which of them are returned, in what order and with which number.
ServicePlan readServicePlan(const Json& answer) {
  ServicePlan out;
  if (!isTrue(member(answer, "success"))) {
    out.outcome = Outcome::kRefused;
    return out;
  }
  const Json* channels = path(answer, {"result", "channels"});
  const Json* lineUp = path(answer, {"result", "channel_list"});
  if (!channels || !(channels->is_array() || channels->is_object()) || !lineUp ||
      !lineUp->is_array())
    return out;

  std::vector<const Json*> visit;
  if (channels->is_array()) {
    for (const Json& c : *channels) visit.push_back(&c);
  } else {
    visit = jsObjectValues(*channels);
  }

  const auto& allowList = channelAllowList();
  std::vector<bool> taken(allowList.size(), false);
  std::map<std::string, Channel> recorded;
  for (const Json* channel : visit) {
    auto name = textAt(member(*channel, "name"));
    const Json* id = member(*channel, "id");
    if (!name || !id || !isId(*id)) continue;
    const std::string upper = toUpper(*name);
    auto it = std::find(allowList.begin(), allowList.end(), upper);
    if (it == allowList.end()) continue;
    auto at = static_cast<std::size_t>(it - allowList.begin());
    // The first channel with a name keeps it. When the channels come as an object, jsObjectValues
    // has decided which one is first.
    if (taken[at]) continue;
    taken[at] = true;
    Channel c;
    c.id = *id;
    c.name = *name;
    c.nameLowerCase = toLower(*name);
    c.icon = replaceLastChars(nonEmptyText(member(*channel, "icon_light")), 2, "48");
    // The key is the id as text, so an id given as 12 here is found by "12" in the line-up.
    recorded[jsText(*id)] = std::move(c);
  }

  int counter = 0;
  for (const Json& entry : *lineUp) {
    const Json* channelId = member(entry, "channel_id");
    const Json* number = member(entry, "number");
    if (!channelId || !isId(*channelId) || !number || !isId(*number)) continue;
    auto found = recorded.find(jsText(*channelId));
    // Number 301 is left out in whatever form it comes: 301, 301.0 or "301".
    if (found == recorded.end() || looseEqualsNumber(*number, 301)) continue;
    // Copied, not moved, because the line-up may list the same channel more than once. index grows
    // only for kept entries and so has no gaps.
    Channel c = found->second;
    c.index = counter++;
    c.number = *number;
    out.channels.push_back(std::move(c));
  }

  // Goes by the flags of the first pass, so a name counts as found even if the line-up left its
  // channel out.
  for (std::size_t i = 0; i < allowList.size(); ++i)
    if (!taken[i]) out.missing.push_back(allowList[i]);
  out.outcome = Outcome::kOk;
  return out;
}

std::string missingChannelsLine(const std::vector<std::string>& missing) {
  std::string line = "Missing channels: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) line += " | ";
    line += missing[i];
  }
  return line;
}

std::optional<std::vector<Channel>> readStoredChannels(std::string_view text) {
  auto value = parseJson(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<Channel> out;
  for (const Json& item : *value) {
    auto c = Channel::fromJson(item);
    // One unreadable channel rejects the stored line-up as a whole.
    if (!c) return std::nullopt;
    out.push_back(std::move(*c));
  }
  return out;
}

std::string channelsToStorage(const std::vector<Channel>& channels) {
  Json list = Json::array();
  for (const auto& c : channels) list.push_back(c.toJson());
  return dumpJson(list);
}

std::vector<int> filterChannelIndexes(const std::vector<Channel>& channels,
                                      std::string_view search) {
  std::vector<int> out;
  out.reserve(channels.size());
  // readServicePlan fills nameLowerCase with toLower too, so both sides fold accents alike.
  // Numbers match anywhere in their digits: "12" finds 12, 112 and 120.
  const std::string needle = toLower(search);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Channel& c = channels[i];
    if (needle.empty() || contains(c.nameLowerCase, needle) || contains(jsText(c.number), needle))
      out.push_back(static_cast<int>(i));
  }
  return out;
}

std::vector<Channel> filterChannels(const std::vector<Channel>& channels, std::string_view search) {
  std::vector<Channel> out;
  for (int i : filterChannelIndexes(channels, search))
    out.push_back(channels[static_cast<std::size_t>(i)]);
  return out;
}

std::map<std::string, std::string> channelIdToIcon(const std::vector<Channel>& channels) {
  std::map<std::string, std::string> out;
  // jsText gives the same key that readMyList looks up for a recording's channel.
  for (const auto& c : channels) out[jsText(c.id)] = c.icon;
  return out;
}

// ---- Programme guide -----------------------------------------------------------------------

Json Programme::toJson() const {
  Json out = Json::object();
  out["diffusion_id"] = diffusion_id;
  out["title"] = title;
  out["description"] = description;
  out["start"] = start;
  out["startTime"] = startTime;
  out["dateFormatted"] = dateFormatted;
  out["end"] = end;
  out["endTime"] = endTime;
  out["icon"] = icon;
  return out;
}

std::string guideOperatorAddress(std::string_view apiBase, const Json& channelId,
                                 std::string_view ts) {
  return joinBase(apiBase, "/api/v1/epg/by_channel/") + jsText(channelId) + "/" + std::string(ts);
}

HttpRequest guideRequest(std::string_view proxyAddress, std::string_view operatorAddress,
                         const Json& profileId, std::string_view token) {
  // The operator address is escaped whole, slashes and colon included, so that it stays a single
  // parameter value.
  return HttpRequest("GET", joinBase(proxyAddress, "/?url=") + encodeUriComponent(operatorAddress),
                     {HttpHeader("X-OQEE-Profile", jsText(profileId)),
                      HttpHeader("Authorization", bearer(token))});
}

std::optional<std::string> alignmentTimestamp(std::string_view msg) {
  static constexpr std::string_view kLead = "timestamp should be aligned to 6 hours (expecting: ";
  // A lead that is not followed by digits and a closing bracket is passed over, and the search
  // goes on from its second character. "(expecting: 1767646800)" gives "1767646800", kept as text
  // so that no length can overflow.
  for (auto at = msg.find(kLead); at != std::string_view::npos; at = msg.find(kLead, at + 1)) {
    std::size_t i = at + kLead.size();
    std::size_t digits = 0;
    while (i + digits < msg.size() && msg[i + digits] >= '0' && msg[i + digits] <= '9') ++digits;
    if (digits > 0 && i + digits < msg.size() && msg[i + digits] == ')')
      return std::string(msg.substr(i, digits));
  }
  return std::nullopt;
}

GuideAnswer readGuide(const Json& answer) {
  GuideAnswer out;
  if (isTrue(member(answer, "success"))) {
    const Json* entries = path(answer, {"result", "entries"});
    if (!entries || !entries->is_array()) return out;
    std::size_t position = 0;
    for (const Json& entry : *entries) {
      // Counted before the checks, so the number in a skip message is the entry's place in the
      // answer, starting at 1.
      ++position;
      const Json* live = member(entry, "live");
      // member needs an object by reference, so each lookup is guarded against an entry without
      // live.
      const Json* id = live ? member(*live, "id") : nullptr;
      auto start = live ? secondsAt(member(*live, "start")) : std::nullopt;
      auto end = live ? secondsAt(member(*live, "end")) : std::nullopt;
      if (!id || !isId(*id) || !start || !end) {
        out.skipped.push_back("Guide entry " + std::to_string(position) +
                              " skipped: live.id, live.start or live.end missing or mistyped");
        continue;
      }
      Programme p;
      p.diffusion_id = *id;
      p.title = nonEmptyText(member(*live, "title"));
      p.description = nonEmptyText(member(*live, "description"));
      p.start = *start;
      p.end = *end;
      p.startTime = vt::newIntlDateTimeFormat(vt::toInstant(*start), vt::Format::kTime);
      p.dateFormatted = vt::newIntlDateTimeFormat(vt::toInstant(*start), vt::Format::kShortDate);
      p.endTime = vt::newIntlDateTimeFormat(vt::toInstant(*end), vt::Format::kTime);
      std::string picture = nonEmptyText(path(entry, {"pictures", "main"}));
      // The test for empty keeps a missing picture from turning into the bare text "88".
      p.icon = picture.empty() ? std::string() : replaceLastChars(picture, 2, "88");
      out.programmes.push_back(std::move(p));
    }
    out.kind = GuideAnswer::Kind::kOk;
    return out;
  }
  const Json* error = member(answer, "error");
  std::string msg = error ? nonEmptyText(member(*error, "msg")) : std::string();
  // Has to be tried before the refusal below: an alignment message also arrives as error.msg and
  // would otherwise be reported as a refusal instead of giving the caller the timestamp to ask
  // with.
  if (auto ts = alignmentTimestamp(msg)) {
    out.kind = GuideAnswer::Kind::kAlign;
    out.alignTo = *ts;
    return out;
  }
  out.kind = GuideAnswer::Kind::kRefused;
  // The message goes before the code. With neither, errorText stays empty and the answer still
  // counts as refused.
  if (!msg.empty()) {
    out.errorText = msg;
  } else if (const Json* code = error ? member(*error, "code") : nullptr; code && isId(*code)) {
    out.errorText = jsText(*code);
  }
  return out;
}

std::string guideErrorMessage(std::string_view errorText, std::string_view contactAddress) {
  std::string out(errorText);
  out += "\n\n(l'erreur a été envoyée au développeur – contactez-le via ";
  out += contactAddress;
  out += ")";
  return out;
}

HttpRequest errorReportRequest(std::string_view serviceEndpoint, std::string_view operatorAddress,
                               const Json& answer) {
  Json data = Json::object();
  // Written first, so a member of the answer called id or uri replaces the value set here.
  data["id"] = 1;
  data["uri"] = std::string(operatorAddress);
  if (answer.is_object())
    for (auto it = answer.begin(); it != answer.end(); ++it) data[it.key()] = it.value();
  Json body = Json::object();
  body["action"] = "error_log";
  body["data"] = std::move(data);
  return HttpRequest("POST", std::string(serviceEndpoint), {}, dumpJson(body));
}

// ---- Recording service ---------------------------------------------------------------------

HttpRequest rightsRequest(std::string_view apiBase, std::string_view token) {
  return HttpRequest(
      "GET", joinBase(apiBase, "/api/v3/user/rights_proxad"),
      {HttpHeader("Authorization", bearer(token)), HttpHeader("X-Oqee-Platform", "web"),
       HttpHeader("X-Oqee-Customization", "0")});
}

std::optional<Json> readRights(const Json& answer) {
  if (!isTrue(member(answer, "success"))) return std::nullopt;
  // Only a text is accepted as token here, though the result is typed as a general JSON value.
  auto token = textAt(path(answer, {"result", "token"}));
  if (!token) return std::nullopt;
  return Json(*token);
}

// Header values are text, so jsText writes the profile id without quotes whether it is 7 or "7".
HttpRequest quotaRequest(std::string_view apiBase, const Json& profileId, std::string_view token) {
  return HttpRequest(
      "GET", joinBase(apiBase, "/api/v1/user/npvr/quota"),
      {HttpHeader("X-OQEE-Profile", jsText(profileId)), HttpHeader("X-OQEE-platform", "web"),
       HttpHeader("X-OQEE-customization", "0"), HttpHeader("Authorization", bearer(token))});
}

std::optional<Quota> readQuota(const Json& answer) {
  if (!isTrue(member(answer, "success"))) return std::nullopt;
  auto current = numberAt(path(answer, {"result", "current_use"}));
  auto free = numberAt(path(answer, {"result", "free"}));
  if (!current || !free) return std::nullopt;
  return Quota{vt::secondsToReadableFormat(*current), vt::secondsToReadableFormat(*free), *current,
               *free};
}

// Picks one of two shapes. With a broadcast id the service gets the id and the margins; with null
// or an empty text it gets channel and time range, and the margins are not sent. A numeric id of 0
// still counts as a broadcast.
std::string createRecordBody(const RecordTask& task) {
  Json body = Json::object();
  bool byBroadcast =
      !(task.diffusion_id.is_null() ||
        (task.diffusion_id.is_string() && task.diffusion_id.get_ref<const std::string&>().empty()));
  if (byBroadcast) {
    body["diffusion_id"] = task.diffusion_id;
    body["margin_before"] = task.marge_before;
    body["margin_after"] = task.marge_after;
  } else {
    body["channel_id"] = task.channel_id;
    body["start"] = task.start;
    body["end"] = task.end;
  }
  return dumpJson(body);
}

HttpRequest createRecordRequest(std::string_view apiBase, const RecordTask& task,
                                const Json& rightsToken, const Json& profileId,
                                std::string_view token) {
  return HttpRequest(
      "POST", joinBase(apiBase, "/api/v4/user/npvr/records"),
      {HttpHeader("Content-Type", "application/json"),
       HttpHeader("X-fbx-rights-token", jsText(rightsToken)),
       HttpHeader("Authorization", bearer(token)), HttpHeader("X-OQEE-Customization", "0"),
       HttpHeader("X-OQEE-Profile", jsText(profileId))},
      createRecordBody(task));
}

CreateOutcome readCreateRecord(const Json& answer) {
  CreateOutcome out;
  if (isTrue(member(answer, "success"))) {
    out.kind = CreateOutcome::Kind::kDone;
    return out;
  }
  const Json* error = member(answer, "error");
  // Unlike a refused guide, a failure without an error object is kInvalid here.
  if (!error || !error->is_object()) return out;
  out.kind = CreateOutcome::Kind::kRefused;
  out.error = nonEmptyText(member(*error, "message"));
  if (out.error.empty()) out.error = nonEmptyText(member(*error, "msg"));
  // Without any text the task would look pending for ever; say what happened instead.
  if (out.error.empty()) out.error = "L'enregistrement a été refusé par Free TV (OQEE).";
  return out;
}

HttpRequest myListRequest(std::string_view apiBase, std::string_view token, const Json& profileId) {
  return HttpRequest(
      "GET", joinBase(apiBase, "/api/v1/user/my_list"),
      {HttpHeader("Authorization", bearer(token)), HttpHeader("X-OQEE-Customization", "0"),
       HttpHeader("X-OQEE-Platform", "web"), HttpHeader("X-OQEE-Profile", jsText(profileId))});
}

HttpRequest deleteRecordRequest(std::string_view apiBase, const Json& recordId,
                                const Json& profileId, std::string_view token) {
  return HttpRequest(
      "DELETE", joinBase(apiBase, "/api/v4/user/npvr/records/") + jsText(recordId),
      {HttpHeader("X-OQEE-Profile", jsText(profileId)), HttpHeader("X-OQEE-Platform", "web"),
       HttpHeader("X-OQEE-Customization", "0"), HttpHeader("Authorization", bearer(token))});
}

// icon is the one key that can be left out; a consumer must not expect it.
Json MyRecord::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["startDate"] = startDate;
  if (icon) out["icon"] = *icon;
  out["name"] = name;
  out["details"] = details;
  out["status"] = status;
  return out;
}

// Merges three known groups into one list. Groups with another key are passed over silently, while
// a known group without a list leaves a line in skipped.
MyList readMyList(const Json& answer, const std::map<std::string, std::string>& iconOfChannel) {
  MyList out;
  if (!isTrue(member(answer, "success"))) {
    out.outcome = Outcome::kRefused;
    return out;
  }
  const Json* groups = member(answer, "result");
  if (!groups || !groups->is_array()) return out;
  for (const Json& group : *groups) {
    auto key = textAt(member(group, "key"));
    if (!key) continue;
    std::string status;
    if (*key == "records_incoming")
      status = "pending";
    else if (*key == "records_available" || *key == "records_old")
      status = "available";
    else
      continue;
    const Json* items = member(group, "records");
    if (!items || !items->is_array()) {
      out.skipped.push_back("Recordings of " + *key + " skipped: records is not a list");
      continue;
    }
    std::size_t position = 0;
    for (const Json& item : *items) {
      ++position;
      // An item without a type compares unequal as well, since an empty optional differs from any
      // text. position has already counted it.
      if (textAt(member(item, "type")) != "record") continue;
      const Json* record = member(item, "record");
      const Json* id = record ? member(*record, "id") : nullptr;
      auto start = record ? secondsAt(member(*record, "start_time")) : std::nullopt;
      auto duration = record ? numberAt(member(*record, "duration")) : std::nullopt;
      auto before = record ? numberAt(member(*record, "margin_before")) : std::nullopt;
      auto after = record ? numberAt(member(*record, "margin_after")) : std::nullopt;
      // The duration and both margins must be numbers; a margin that is absent is not taken as 0.
      if (!id || !isId(*id) || !start || !duration || !before || !after) {
        out.skipped.push_back("Recording " + std::to_string(position) + " of " + *key +
                              " skipped: id, start_time, duration or a margin missing or "
                              "mistyped");
        continue;
      }
      MyRecord r;
      r.id = *id;
      r.startDate = vt::toInstant(*start);
      r.status = status;
      if (const Json* channel = member(*record, "channel_id"); channel && isId(*channel))
        r.channel_id = *channel;
      r.title = nonEmptyText(path(item, {"live", "title"}));
      // start leaves the margins out, end includes the one after: a duration of 3600 with 300
      // after ends at start + 3900. The margin before is only kept in marginBefore.
      r.start = *start;
      // Bounded: a hostile length must not overflow the conversion.
      r.end = *start + static_cast<std::int64_t>(std::clamp(*duration + *after, 0.0, 1e9));
      r.marginBefore = static_cast<std::int64_t>(std::clamp(*before, 0.0, 1e9));
      std::string picture = nonEmptyText(path(item, {"pictures", "main"}));
      // The item's own picture comes first, then the channel's icon, unchanged. With neither, icon
      // stays unset and toJson omits the key.
      if (!picture.empty()) {
        r.icon = replaceLastChars(picture, 2, "44");
      } else if (const Json* channel = member(*record, "channel_id"); channel && isId(*channel)) {
        auto found = iconOfChannel.find(jsText(*channel));
        if (found != iconOfChannel.end()) r.icon = found->second;
      }
      const std::string startText =
          vt::newIntlDateTimeFormat(r.startDate, vt::Format::kShortDateYear) + " à " +
          vt::newIntlDateTimeFormat(r.startDate, vt::Format::kTime);
      // Whole minutes, halves rounded up: 3600 + 300 + 330 seconds are 70.5 minutes and become 71.
      // jsText then prints 71.0 without a point.
      const double minutes = std::floor((*duration + *before + *after) / 60.0 + 0.5);
      const std::string length = jsText(Json(minutes)) + " min.";
      std::string title = nonEmptyText(path(item, {"live", "title"}));
      if (!title.empty()) {
        r.name = title;
        r.details = "Le " + startText + " (" + length + ")";
      } else {
        r.name = "Programme du " + startText;
        r.details = "Durée : " + length;
      }
      out.records.push_back(std::move(r));
    }
  }
  // Puts pending and available recordings into one order; those with the same start stay in the
  // order of the answer.
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const MyRecord& a, const MyRecord& b) { return a.startDate < b.startDate; });
  out.outcome = Outcome::kOk;
  return out;
}

}  // namespace velmo::oqee
