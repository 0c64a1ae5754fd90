// The operator's TV API: login, service plan, guide windows, rights token, quota, recordings.
#include <charconv>
#include <optional>

#include "velmo/simulator/http_support.h"
#include "velmo/simulator/lineup.h"
#include "velmo/simulator/paris.h"
#include "velmo/simulator/services.h"

namespace velmo::simulator {
namespace {

// Accepts a whole string of at most 18 characters, which always fits in 64 bits, so overflow
// cannot occur. from_chars stops at the first character it cannot use, hence the test that p
// reached the end: "612" gives 612, while "612a", "+612" and "-5" give nothing.
std::optional<std::int64_t> parseDigits(const std::string& s) {
  std::int64_t v = 0;
  if (s.empty() || s.size() > 18) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// A whole number from a JSON member: an integer, or a float without a fraction.
std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The range is tested before the cast, because casting a double that does not fit is
    // undefined. The bound lies just under 2^53, where a double still holds each whole number
    // exactly. 6.0 gives 6 and 6.5 gives nothing.
    if (d >= -9.0e15 && d <= 9.0e15 && static_cast<double>(static_cast<std::int64_t>(d)) == d) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// An identifier the operator gave as a number may come back as a number or as its text.
std::optional<std::string> identifierMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Numbers are brought to their decimal text, so 612, 612.0 and "612" all name the same channel
  // for findChannelById.
  if (const auto n = integerMember(object, key)) return std::to_string(*n);
  return std::nullopt;
}

// Writes an identifier in the JSON type its channel uses: "612" goes out as the number 612,
// "tf1_uhd" as text. Text that does not parse stays text even when numeric is set.
Json idValue(const std::string& id, bool numeric) {
  if (numeric) {
    if (const auto n = parseDigits(id)) return *n;
  }
  return id;
}

std::string pictureUrl(const Context& c, const std::string& key) {
  return c.portalBase + "/img/programme/" + key + "/00";
}

// A client meets three shapes: main with a URL, main as an empty string, and for any other state
// an object with no main at all.
Json pictures(const Context& c, PictureState state, const std::string& key) {
  Json p = Json::object();
  if (state == PictureState::kPresent) p["main"] = pictureUrl(c, key);
  if (state == PictureState::kEmpty) p["main"] = "";
  return p;
}

// Bearer token, then (when asked) the profile header. Answers the refusal itself.
const Profile* authorize(Context& c, const httplib::Request& req, httplib::Response& res,
                         bool needProfile, bool& ok) {
  // The returned pointer cannot signal success, since it is null both on refusal and when no
  // profile was asked for. Callers must test ok and, when it is false, return without touching
  // res, which already holds the 401 or 403.
  ok = false;
  if (req.get_header_value("Authorization") != "Bearer " + c.accessToken) {
    sendError(res, 401, "invalid_token", "missing or invalid access token");
    return nullptr;
  }
  if (!needProfile) {
    ok = true;
    return nullptr;
  }
  const Profile* p = c.findProfile(req.get_header_value("X-OQEE-Profile"));
  if (p == nullptr) {
    sendError(res, 403, "invalid_profile", "missing or unknown profile");
    return nullptr;
  }
  ok = true;
  return p;
}

Json recordItem(const Context& c, const Recording& r) {
  const Channel* ch = findChannelById(r.channelId);
  Json record;
  record["id"] = r.id;
  // A channel id missing from the line-up is still written, as text.
  record["channel_id"] = idValue(r.channelId, ch != nullptr && ch->numericId);
  record["start_time"] = r.start;
  record["duration"] = r.duration;
  record["margin_before"] = r.marginBefore;
  record["margin_after"] = r.marginAfter;
  if (r.diffusionId) record["diffusion_id"] = *r.diffusionId;
  Json item;
  item["type"] = "record";
  item["record"] = record;
  // Only a titled recording gets live and pictures; it must have a diffusionId too, as that is
  // dereferenced here. One without a title goes out as its record alone.
  if (!r.title.empty()) {
    item["live"] = {{"id", *r.diffusionId}, {"title", r.title}};
    item["pictures"] = pictures(c, r.picture, r.pictureKey);
  }
  return item;
}

void login(Context& c, const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, malformed JSON yields a discarded value that fails is_object, so
  // it ends in the 400 below and not in the server's 500 handler.
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("type") || !body["type"].is_string() ||
      body["type"].get<std::string>() != "ip") {
    sendError(res, 400, "invalid_request", "expected {\"type\": \"ip\"}");
    return;
  }
  bool home = false;
  // Addresses are compared as text, so each spelling a client may arrive under needs its own
  // entry. An empty list refuses every login.
  for (const auto& a : c.settings.homeAddresses) home = home || a == req.remote_addr;
  if (c.settings.refuseLogin || !home) {
    sendError(res, 403, "not_authorized_ip", "this address is not a Free home connection");
    return;
  }
  Json profiles = Json::array();
  for (std::size_t i = 0; i < c.profiles.size(); ++i) {
    const Profile& p = c.profiles[i];
    profiles.push_back({{"id", p.id},
                        {"username", p.username},
                        {"avatar_color", p.avatarColor},
                        {"url", c.portalBase + "/img/avatar/" + std::to_string(i) + "/%d"},
                        {"is_kid", false}});
  }
  sendSuccess(res, {{"token", c.accessToken}, {"profiles", profiles}});
}

// Takes no request and asks for no token, so the plan can be read before login. channels is keyed
// by id, while channel_list may name the same channel more than once under different numbers.
void servicePlan(Context& c, httplib::Response& res) {
  Json channelsObject = Json::object();
  for (const auto& ch : channels()) {
    channelsObject[ch.id] = {{"id", idValue(ch.id, ch.numericId)},
                             {"name", ch.name},
                             {"icon_light", c.portalBase + "/img/channel/" + ch.id + "/light/80"},
                             {"icon_dark", c.portalBase + "/img/channel/" + ch.id + "/dark/80"}};
  }
  Json list = Json::array();
  for (const auto& e : lineup()) {
    const Channel* ch = findChannelById(e.channelId);
    // The number's type is chosen per entry, so a client has to accept both 301 and "301".
    list.push_back({{"channel_id", idValue(e.channelId, ch != nullptr && ch->numericId)},
                    {"number", e.numberAsText ? Json(std::to_string(e.number)) : Json(e.number)}});
  }
  sendSuccess(res, {{"channels", channelsObject}, {"channel_list", list}});
}

void epg(Context& c, const httplib::Request& req, httplib::Response& res) {
  bool ok = false;
  authorize(c, req, res, true, ok);
  if (!ok) return;
  const Channel* ch = findChannelById(req.matches[1].str());
  const auto ts = parseDigits(req.matches[2].str());
  if (!ts) {
    sendError(res, 400, "invalid_timestamp", "timestamp must be a number of seconds");
    return;
  }
  if (ch == nullptr) {
    sendError(res, 404, "channel_not_found", "unknown channel");
    return;
  }
  // Windows are counted from the Unix epoch, not from Paris midnight. With six hours as 21600
  // seconds, 1700000000 leaves a remainder of 15200, so the answer tells the client to expect
  // 1699984800.
  if (*ts % Guide::kWindow != 0) {
    const std::int64_t expecting = *ts - *ts % Guide::kWindow;
    sendError(
        res, 400, "invalid_timestamp",
        "timestamp should be aligned to 6 hours (expecting: " + std::to_string(expecting) + ")");
    return;
  }
  Json entries = Json::array();
  const std::int64_t today = parisDay(c.clock.now());
  // The guide covers whole Paris days on both sides of today: guideDays of 7 gives 15 days, and
  // the extra 1 takes in the whole last day. Paris midnight need not fall on a window boundary, so
  // a window that only partly overlaps the range is still served. One fully outside it is a
  // success with empty entries, not an error.
  const std::int64_t first = parisMidnight(today - c.settings.guideDays);
  const std::int64_t last = parisMidnight(today + c.settings.guideDays + 1);
  if (*ts + Guide::kWindow > first && *ts < last) {
    for (const auto& b : c.guide.overlapping(*ch, *ts, *ts + Guide::kWindow)) {
      Json live;
      live["id"] = b.id;
      live["channel_id"] = idValue(ch->id, ch->numericId);
      live["title"] = b.title;
      if (b.description) live["description"] = *b.description;
      live["start"] = b.start;
      live["end"] = b.end;
      live["type"] = "live";
      entries.push_back({{"live", live}, {"pictures", pictures(c, b.picture, b.pictureKey)}});
    }
  }
  sendSuccess(res, {{"entries", entries}});
}

void rights(Context& c, const httplib::Request& req, httplib::Response& res) {
  bool ok = false;
  // No profile is needed here, so only ok matters and the null return is ignored. createRecord
  // later expects a rights token in its own header, besides the access token.
  authorize(c, req, res, false, ok);
  if (!ok) return;
  std::string token;
  c.issueRightsToken(token);
  sendSuccess(res, {{"token", token}});
}

void quota(Context& c, const httplib::Request& req, httplib::Response& res) {
  bool ok = false;
  const Profile* p = authorize(c, req, res, true, ok);
  if (!ok) return;
  sendSuccess(res, {{"current_use", c.store.used(p->id)}, {"free", c.store.quotaSeconds()}});
}

// Refusals of a recording place their text differently from sendError: with underMsg set it goes
// in msg and message is present but empty; otherwise message holds it and msg is absent. A client
// must look at both to find the text.
void sendRefusal(httplib::Response& res, const Refusal& r) {
  Json error = {{"code", r.code}};
  if (r.underMsg) {
    error["message"] = "";
    error["msg"] = r.text;
  } else {
    error["message"] = r.text;
  }
  sendJson(res, r.status, {{"success", false}, {"error", error}});
}

void createRecord(Context& c, const httplib::Request& req, httplib::Response& res) {
  bool ok = false;
  const Profile* p = authorize(c, req, res, true, ok);
  if (!ok) return;
  // Header names are matched without regard to case, so this spelling finds the header listed for
  // cross-origin use.
  if (!c.isRightsToken(req.get_header_value("X-fbx-rights-token"))) {
    sendRefusal(res,
                Refusal{403, "invalid_rights_token", "Droits d'enregistrement invalides.", false});
    return;
  }
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) {
    sendRefusal(res, Refusal{400, "invalid_request", "Requête invalide.", false});
    return;
  }
  const std::int64_t now = c.clock.now();
  CreateOutcome out;
  const auto diffusion = identifierMember(body, "diffusion_id");
  // A non-empty diffusion_id selects recording by broadcast, and a bad one is refused without
  // falling back to the range. When it is absent, of another type or "", the request is read as
  // channel_id, start and end, and margins are ignored.
  if (diffusion && !diffusion->empty()) {
    const auto id = parseDigits(*diffusion);
    const auto before = integerMember(body, "margin_before");
    const auto after = integerMember(body, "margin_after");
    if (!id || !before || !after) {
      sendRefusal(res,
                  Refusal{400, "invalid_request",
                          "diffusion_id, margin_before et margin_after sont attendus.", false});
      return;
    }
    out = c.store.createByBroadcast(p->id, *id, *before, *after, now);
  } else {
    const auto channelId = identifierMember(body, "channel_id");
    const auto start = integerMember(body, "start");
    const auto end = integerMember(body, "end");
    if (!channelId || !start || !end) {
      sendRefusal(
          res, Refusal{400, "invalid_request", "channel_id, start et end sont attendus.", false});
      return;
    }
    const Channel* ch = findChannelById(*channelId);
    if (ch == nullptr) {
      sendRefusal(res, Refusal{404, "channel_not_found", "Chaîne inconnue.", true});
      return;
    }
    out = c.store.createByRange(p->id, *ch, *start, *end, now);
  }
  if (!out.recording) {
    sendRefusal(res, out.refusal);
    return;
  }
  // Only the inner record is returned, without the type, live and pictures that wrap it in myList.
  sendSuccess(res, recordItem(c, *out.recording)["record"]);
}

void myList(Context& c, const httplib::Request& req, httplib::Response& res) {
  bool ok = false;
  const Profile* p = authorize(c, req, res, true, ok);
  if (!ok) return;
  // The clock is read once so that every recording is sorted against the same instant.
  const std::int64_t now = c.clock.now();
  Json incoming = Json::array();
  Json available = Json::array();
  Json old = Json::array();
  // Something the client must skip in a group it reads.
  incoming.push_back({{"type", "promo"}, {"promo", {{"title", "Enregistrez vos séries"}}}});
  for (const auto& r : c.store.list(p->id)) {
    const std::int64_t finishes = r.finishes();
    Json item = recordItem(c, r);
    // A recording under way counts as incoming until it finishes. One that finishes exactly now is
    // already available, and stays so through 604800 seconds (7 days) after its end; one second
    // more makes it old.
    if (finishes > now) {
      incoming.push_back(std::move(item));
    } else if (now - finishes <= 7 * 86400) {
      available.push_back(std::move(item));
    } else {
      old.push_back(std::move(item));
    }
  }
  Json groups = Json::array();
  // The first and last groups are fixed and hold no recordings, so a client has to choose groups
  // by key and not by position. Empty groups are sent as well.
  groups.push_back({{"key", "continue_watching"},
                    {"records", Json::array({{{"type", "replay"}, {"replay", {{"id", 1}}}}})}});
  groups.push_back({{"key", "records_incoming"}, {"records", incoming}});
  groups.push_back({{"key", "records_available"}, {"records", available}});
  groups.push_back({{"key", "records_old"}, {"records", old}});
  groups.push_back({{"key", "favorites"}, {"records", Json::array()}});
  sendSuccess(res, groups);
}

void deleteRecord(Context& c, const httplib::Request& req, httplib::Response& res) {
  bool ok = false;
  const Profile* p = authorize(c, req, res, true, ok);
  if (!ok) return;
  const auto id = parseDigits(req.matches[1].str());
  // An id that is not a number and one the store does not remove for this profile get the same
  // 404.
  if (!id || !c.store.remove(p->id, *id)) {
    sendError(res, 404, "record_not_found", "no such recording");
    return;
  }
  sendSuccess(res, nullptr);
}

}  // namespace

// Binds each route to its handler. The lambdas refer to the caller's Context, which must therefore
// outlive the server. Each bracketed group in a path matches exactly one segment and reaches the
// handler through req.matches, counted from 1: epg reads the channel from 1 and the timestamp from
// 2, so changing a pattern means changing its handler.
void registerOperatorApi(httplib::Server& server, Context& context) {
  Context& c = context;
  server.Post("/api/v5/user/login",
              [&c](const httplib::Request& req, httplib::Response& res) { login(c, req, res); });
  server.Get("/api/v6/service_plan",
             [&c](const httplib::Request&, httplib::Response& res) { servicePlan(c, res); });
  server.Get("/api/v1/epg/by_channel/([^/]+)/([^/]+)",
             [&c](const httplib::Request& req, httplib::Response& res) { epg(c, req, res); });
  server.Get("/api/v3/user/rights_proxad",
             [&c](const httplib::Request& req, httplib::Response& res) { rights(c, req, res); });
  server.Get("/api/v1/user/npvr/quota",
             [&c](const httplib::Request& req, httplib::Response& res) { quota(c, req, res); });
  server.Post(
      "/api/v4/user/npvr/records",
      [&c](const httplib::Request& req, httplib::Response& res) { createRecord(c, req, res); });
  server.Get("/api/v1/user/my_list",
             [&c](const httplib::Request& req, httplib::Response& res) { myList(c, req, res); });
  server.Delete(
      "/api/v4/user/npvr/records/([^/]+)",
      [&c](const httplib::Request& req, httplib::Response& res) { deleteRecord(c, req, res); });
}

}  // namespace velmo::simulator
