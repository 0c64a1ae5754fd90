/*
 * Drives the app through its own entry points while playing the operator, the guide proxy and the
 * search service. A command makes the app push requests onto ports.pending; the harness takes one
 * off, compares it with what the test expects and hands back a scripted reply, which may in turn
 * push requests or start timers. Requests and replies share literals such as "TOKEN" and "p1", so
 * a change to one must be carried to its counterparts. Start-up has to be answered before a slot
 * is chosen, and the guide before a programme is selected.
 */
#include "fake_ports.h"

#include <algorithm>

#include "velmo/js/text.h"
#include "velmo/time/paris.h"

namespace velmo::core::test {

// The request builders below repeat these hosts as literals, so both must change together. Fields
// not set here keep their defaults, among them the 30000 ms request time-out that the tests look
// for.
Settings testSettings() {
  Settings s;
  s.operatorApiBase = "https://api.oqee.test";
  s.proxyAddress = "https://proxy.test";
  s.programmeSearchAddress = "https://search.test";
  s.serviceEndpoint = "https://velmo.test/api/velmo";
  s.companionSite = "https://velmo.test";
  s.publicPageAddress = "https://velmo.test/";
  s.portalAddress = "https://tv.free.test";
  s.contactAddress = "contact@velmo.test";
  s.devServerPrefix = "http://192.168.";
  return s;
}

double parisMs(std::string_view text) {
  auto at = velmo::time::newDate(text);
  EXPECT_TRUE(at.ok()) << text;
  // An unreadable text fails the test but still yields 0, so the caller runs on with the epoch
  // instead of stopping.
  return at.ok() ? static_cast<double>(at.value()) : 0;
}

std::int64_t parisSeconds(std::string_view text) {
  return static_cast<std::int64_t>(parisMs(text) / 1000);
}

Json at(const Json& list, const Json& positions) {
  Json out = Json::array();
  for (const auto& p : positions) {
    // The sign is tested before the conversion to size_t, where -1 would become a huge number. A
    // bad position is reported and skipped, so the result can be shorter than `positions`; order
    // and duplicates are kept.
    if (!p.is_number_integer() || p.get<std::int64_t>() < 0 ||
        p.get<std::size_t>() >= list.size()) {
      ADD_FAILURE() << "position " << p.dump() << " outside a list of " << list.size();
      continue;
    }
    out.push_back(list[p.get<std::size_t>()]);
  }
  return out;
}

// The app is built on `ports`, so `ports` must stay declared before `app` in the class: members
// are constructed in declaration order.
Harness::Harness(double nowMs) : ports(nowMs), app(ports, testSettings()) {}

Json Harness::snap() const {
  auto v = js::parseJson(app.snapshotJson());
  EXPECT_TRUE(v.has_value());
  return v ? *v : Json();
}

std::uint32_t Harness::expect(const HttpRequest& expected) {
  if (ports.pending.empty()) {
    ADD_FAILURE() << "no pending request, expected " << expected.method << " " << expected.url;
    return 0;
  }
  // Requests of independent sequences may interleave: take the oldest one for this address.
  auto it = std::find_if(ports.pending.begin(), ports.pending.end(), [&](const Sent& s) {
    return s.request.method == expected.method && s.request.url == expected.url;
  });
  // With no match the oldest request is taken anyway, so that the checks below print how it
  // differs from the expected one.
  if (it == ports.pending.end()) it = ports.pending.begin();
  // Copied before the erase, which invalidates the iterator. The request leaves the queue before
  // it is answered, because the answer may queue new ones.
  Sent sent = *it;
  ports.pending.erase(it);
  EXPECT_EQ(sent.request.method, expected.method);
  EXPECT_EQ(sent.request.url, expected.url);
  EXPECT_EQ(sent.request.headers, expected.headers) << expected.url;
  EXPECT_EQ(sent.request.body, expected.body) << expected.url;
  return sent.id;
}

void Harness::answer(const HttpRequest& expected, std::string_view body, int status) {
  std::uint32_t id = expect(expected);
  app.httpCompleted(id, status, body);
}

void Harness::fail(const HttpRequest& expected, std::string_view reason) {
  std::uint32_t id = expect(expected);
  app.httpFailed(id, reason);
}

HttpRequest Harness::answerNext(std::string_view body, int status) {
  if (ports.pending.empty()) {
    ADD_FAILURE() << "no pending request";
    return {};
  }
  Sent sent = ports.pending.front();
  ports.pending.pop_front();
  app.httpCompleted(sent.id, status, body);
  return sent.request;
}

void Harness::answerSearches(std::string_view body) {
  // Completing a request may push onto the deque and invalidate its iterators, so each answer
  // restarts the scan. The loop ends after a full pass without a search, hence `body` must not
  // make the app search again for ever.
  for (bool again = true; again;) {
    again = false;
    for (auto it = ports.pending.begin(); it != ports.pending.end(); ++it) {
      if (it->request.url.rfind("https://search.test/", 0) != 0) continue;
      Sent sent = *it;
      ports.pending.erase(it);
      app.httpCompleted(sent.id, 200, body);
      again = true;
      break;
    }
  }
}

void Harness::fireTimers(double withinMs) {
  // The list is taken away first, so timers started by a firing one land in the fresh list and
  // wait for the next call. The clock does not move: `ms` is compared as the full length given at
  // the start. A timer stays listed until fired, even when its request has been answered.
  auto timers = std::move(ports.timers);
  ports.timers.clear();
  for (auto [id, ms] : timers) {
    if (ms <= withinMs)
      app.timerFired(id);
    else
      ports.timers.emplace_back(id, ms);
  }
}

void Harness::fireAllTimers() { fireTimers(1e300); }

void Harness::startLoggedIn(std::string_view profilesJson) {
  app.start();
  // The token in this reply is the one that later requests must carry in their Authorization
  // header.
  answer(loginReq(), loginOk(profilesJson));
  answer(servicePlanReq(), servicePlanOk());
  EXPECT_TRUE(ports.pending.empty());
}

void Harness::chooseInTheNight(
    const std::vector<std::tuple<std::string, std::string, std::string>>& entries,
    const std::vector<std::string>& clicks) {
  startLoggedIn();
  // Index 0 is TF1, whose id is "1" in servicePlanOk(), and the slot starts at k0106At19; the
  // guide request expected next follows from these two. Ids are pasted into the JSON unescaped, so
  // they must not hold quotes or backslashes.
  choose(0, "2026-01-06", kNight);
  answer(guideReq("1", k0106At19), guideOk(entries));
  for (const auto& id : clicks)
    app.command("selectProgramme", R"({"diffusion_id":")" + id + R"("})");
}

void Harness::choose(int channelIndex, std::string_view iso, std::string_view slot) {
  app.command("selectChannel", R"({"index":)" + std::to_string(channelIndex) + "}");
  app.command("selectDate", R"({"iso":")" + std::string(iso) + R"("})");
  app.command("selectTime", R"({"time":")" + std::string(slot) + R"("})");
}

void Harness::bookOneOff() {
  app.command("openMarges", "{}");
  app.command("confirmMarges", "{}");
  // The searches and the quota request are pending side by side after the confirmation; the quota
  // is answered last, which brings up its dialog.
  answerSearches();
  answer(quotaReq(), quotaOk());
}

// Encodes the payload as Base64, six bits at a time from the top of the buffer. For the single
// byte "{" (01111011) the loop emits 011110 = 30, "e"; the two bits left are padded to 110000 =
// 48, "w", and the result is "ew==".
std::string renewAddress(std::string_view payload) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  // Read as unsigned char, since a negative char from UTF-8 text would set all the upper bits of
  // the buffer.
  for (unsigned char c : payload) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  // Base64 may contain "+", "/" and "=", which have a meaning in a query string and are therefore
  // escaped.
  return "https://velmo.test/?renew=" + js::encodeUriComponent(out);
}

HttpRequest createReq(const std::string& body) {
  return HttpRequest("POST", "https://api.oqee.test/api/v4/user/npvr/records",
                     {{"Content-Type", "application/json"},
                      {"X-fbx-rights-token", "RT"},
                      {"Authorization", "Bearer TOKEN"},
                      {"X-OQEE-Customization", "0"},
                      {"X-OQEE-Profile", "p1"}},
                     body);
}

// Header names are spelt differently from one request to the next ("X-OQEE-platform" here,
// "X-OQEE-Platform" in myListReq). Keep each as it stands, since expect() compares them with what
// the app sent.
HttpRequest quotaReq() {
  return HttpRequest("GET", "https://api.oqee.test/api/v1/user/npvr/quota",
                     {{"X-OQEE-Profile", "p1"},
                      {"X-OQEE-platform", "web"},
                      {"X-OQEE-customization", "0"},
                      {"Authorization", "Bearer TOKEN"}});
}

HttpRequest rightsReq() {
  return HttpRequest("GET", "https://api.oqee.test/api/v3/user/rights_proxad",
                     {{"Authorization", "Bearer TOKEN"},
                      {"X-Oqee-Platform", "web"},
                      {"X-Oqee-Customization", "0"}});
}

HttpRequest myListReq() {
  return HttpRequest("GET", "https://api.oqee.test/api/v1/user/my_list",
                     {{"Authorization", "Bearer TOKEN"},
                      {"X-OQEE-Customization", "0"},
                      {"X-OQEE-Platform", "web"},
                      {"X-OQEE-Profile", "p1"}});
}

std::string myListEmpty() { return R"({"success":true,"result":[]})"; }

std::string quotaOk() { return R"({"success":true,"result":{"current_use":3600,"free":360000}})"; }

HttpRequest loginReq() {
  return HttpRequest("POST", "https://api.oqee.test/api/v5/user/login",
                     {{"Content-Type", "application/json"}}, R"({"type":"ip"})");
}

HttpRequest servicePlanReq() {
  return HttpRequest("GET", "https://api.oqee.test/api/v6/service_plan");
}

// `profilesJson` is pasted in as it is and must be a complete JSON array.
std::string loginOk(std::string_view profilesJson) {
  return R"({"success":true,"result":{"token":"TOKEN","profiles":)" + std::string(profilesJson) +
         "}}";
}

std::string servicePlanOk() {
  // Ids come both as numbers and as a string ("2"), so the app has to match channels with
  // channel_list in either form.
  return R"({"success":true,"result":{"channels":[
      {"id":1,"name":"TF1","icon_light":"https://img/tf1_100"},
      {"id":"2","name":"France 2","icon_light":"https://img/f2_100"},
      {"id":7,"name":"Arte","icon_light":"https://img/arte_100"}],
    "channel_list":[{"channel_id":1,"number":1},{"channel_id":"2","number":2},
                    {"channel_id":7,"number":7}]}})";
}

std::string guideAddress(std::string_view channelId, std::int64_t ts) {
  return "https://api.oqee.test/api/v1/epg/by_channel/" + std::string(channelId) + "/" +
         std::to_string(ts);
}

HttpRequest guideReq(std::string_view channelId, std::int64_t ts, std::string_view profile) {
  // The whole operator address is escaped into one query parameter of the proxy.
  return HttpRequest(
      "GET", "https://proxy.test/?url=" + js::encodeUriComponent(guideAddress(channelId, ts)),
      {{"X-OQEE-Profile", std::string(profile)}, {"Authorization", "Bearer TOKEN"}});
}

std::string guideOk(const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  Json list = Json::array();
  for (const auto& [id, start, end] : entries) {
    Json live = Json::object();
    live["id"] = id;
    // The title is derived from the id: "a" gives "Programme a", the text that the expected search
    // addresses contain.
    live["title"] = "Programme " + id;
    live["start"] = static_cast<std::int64_t>(parisMs(start) / 1000);
    live["end"] = static_cast<std::int64_t>(parisMs(end) / 1000);
    list.push_back(Json::object({{"live", live}, {"pictures", Json::object({{"main", ""}})}}));
  }
  Json answer = Json::object();
  answer["success"] = true;
  answer["result"] = Json::object({{"entries", list}});
  return js::dumpJson(answer);
}

}  // namespace velmo::core::test
