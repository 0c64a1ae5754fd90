// Contract tests through real loopback sockets: each service answers in the shapes the page
// reads, refuses what the operator refuses, and survives what a hostile peer sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "sim_client.h"
#include "velmo/simulator/paris.h"

namespace velmo::simulator {
namespace {

using namespace velmo::simulator::testing;

// Starts one simulator and logs in over HTTP before each test, keeping the token and the id of the
// first profile. The helpers build on these two values, so a test takes its authorised headers
// from auth() and writes a header by hand only when that header is what it checks.
class Contract : public ::testing::Test {
 protected:
  void SetUp() override { start(testSettings()); }

  // Can be called again inside a test: the new simulator is running before the old one is
  // destroyed, and token_ and profile_ are replaced, while headers built earlier still carry the
  // old values. A failed ASSERT leaves only this function, not the test that called it, and needs
  // a function that returns void.
  void start(const Settings& s) {
    sim_ = startOrFail(s);
    Answer login = post(sim_->operatorPort(), "/api/v5/user/login", R"({"type":"ip"})");
    ASSERT_EQ(login.status, 200);
    token_ = login.json["result"]["token"].get<std::string>();
    profile_ = login.json["result"]["profiles"][0]["id"].get<std::string>();
  }

  // Household data needs both headers: GuideRefusals expects 401 without a valid token and 403
  // without a profile of this household.
  httplib::Headers auth() const {
    return {{"Authorization", "Bearer " + token_}, {"X-OQEE-Profile", profile_}};
  }

  // For a guide answer ts must be a multiple of 21600 seconds in Unix time; another value is
  // refused, not rounded.
  Answer epg(const std::string& channel, const std::string& ts) const {
    return get(sim_->operatorPort(), "/api/v1/epg/by_channel/" + channel + "/" + ts, auth());
  }

  // Fetches a second token, separate from the login one, which every booking must carry. The check
  // is an EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string rights() const {
    Answer a = get(sim_->operatorPort(), "/api/v3/user/rights_proxad",
                   {{"Authorization", "Bearer " + token_}, {"X-Oqee-Platform", "web"}});
    EXPECT_EQ(a.json["success"], true);
    return a.json["result"]["token"].get<std::string>();
  }

  // The rights token is a parameter so that a test can send a wrong one. The body takes one of two
  // forms: a broadcast, with diffusion_id and two margins in seconds, or a time range, with
  // channel_id, start and end.
  Answer create(const Json& body, const std::string& rightsToken) const {
    auto h = auth();
    h.emplace("X-fbx-rights-token", rightsToken);
    h.emplace("X-OQEE-Customization", "0");
    return post(sim_->operatorPort(), "/api/v4/user/npvr/records", body.dump(), h);
  }

  // Both current_use and free are in seconds, and belong to profile_ alone.
  Json quota() const {
    return get(sim_->operatorPort(), "/api/v1/user/npvr/quota", auth()).json["result"];
  }

  // The first entry of the Monday 18:00 UTC window of a channel.
  Json firstEntry(const std::string& channel) const {
    // kNow is 19:00 UTC, so taking off 3600 lands on the boundary 1767636000. The first entry is
    // the programme on air at that moment, which may have begun before the window.
    Answer a = epg(channel, std::to_string(kNow - 3600));
    return a.json["result"]["entries"][0];
  }

  std::unique_ptr<Simulator> sim_;
  std::string token_;
  std::string profile_;
};

TEST_F(Contract, LoginGivesATokenAndTheHouseholdsProfiles) {
  Answer a = post(sim_->operatorPort(), "/api/v5/user/login", R"({"type":"ip"})");
  ASSERT_EQ(a.json["success"], true);
  const Json& profiles = a.json["result"]["profiles"];
  ASSERT_EQ(profiles.size(), 3u);
  std::set<std::string> ids;
  for (const auto& p : profiles) {
    ASSERT_TRUE(p["id"].is_string());
    ids.insert(p["id"].get<std::string>());
    EXPECT_TRUE(p["username"].is_string());
    EXPECT_EQ(p["avatar_color"].get<std::string>().front(), '#');
    // The address holds a %d where the picture's size goes. Everything from the %d on is dropped
    // and 50 is put there; then the portal's base is cut off, because get() takes a port and a
    // path.
    const std::string url = p["url"];
    ASSERT_NE(url.find("%d"), std::string::npos);
    // The picture the page derives from it exists.
    const std::string icon = url.substr(0, url.find("%d")) + "50";
    EXPECT_EQ(get(sim_->portalPort(), icon.substr(sim_->portalBase().size())).status, 200);
  }
  // The set drops duplicates, so three members mean three different identifiers.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(a.json["result"]["token"].get<std::string>().empty());
}

TEST(ContractLogin, RefusedAwayFromHomeWhenSwitchedOffOrWithoutTheIpType) {
  struct Row {
    const char* behaviour;
    Settings settings;
    const char* body;
  };
  Settings away = testSettings();
  // An address from a range reserved for documentation, which the loopback client of this test
  // cannot have.
  away.homeAddresses = {"192.0.2.7"};
  Settings off = testSettings();
  off.refuseLogin = true;
  const Row rows[] = {
      {"an address that is not a home connection", away, R"({"type":"ip"})"},
      {"the switch that refuses everyone", off, R"({"type":"ip"})"},
      {"another login type", testSettings(), R"({"type":"password"})"},
      {"a body that is not JSON", testSettings(), "type=ip"},
  };
  for (const Row& r : rows) {
    // Each row needs its own simulator, since two of the refusals depend on settings that are
    // handed over at the start.
    auto sim = startOrFail(r.settings);
    Answer a = post(sim->operatorPort(), "/api/v5/user/login", r.body);
    EXPECT_EQ(a.json["success"], false) << r.behaviour;
    EXPECT_TRUE(a.json["error"]["code"].is_string()) << r.behaviour;
    // A missing key reads as null here, so an absent result passes as well as a null one.
    EXPECT_FALSE(a.json["result"].is_object()) << r.behaviour;
  }
}

// The page's own reading of the service plan, written out independently.
std::string upperLatin1(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, the byte 0xC3 would be negative and miss the comparisons below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 32);
    } else if (c == 0xC3 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0 &&
               static_cast<unsigned char>(s[i + 1]) <= 0xBE &&
               static_cast<unsigned char>(s[i + 1]) != 0xB7) {
      // In UTF-8 the letters à to þ are 0xC3 followed by 0xA0 to 0xBE, and their capitals sit 0x20
      // lower: é is C3 A9 and É is C3 89. The excluded 0xB7 is the division sign, and 0xBF is ÿ,
      // whose capital lies in another block. Both bytes are written here, hence the extra step of
      // i.
      out += s[i];
      out += static_cast<char>(static_cast<unsigned char>(s[i + 1]) - 0x20);
      ++i;
    } else {
      // Other bytes pass unchanged, among them a 0xC3 that ends the text with no second byte after
      // it.
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST_F(Contract, ServicePlanHoldsEveryAllowedNameAndTheTrapsAroundThem) {
  // Written in capitals, as upperLatin1 returns them, and compared whole: FRANCE 2 must not match
  // FRANCE 24, and the space in PIWI + counts.
  const std::vector<std::string> allowList = {"CARTOONITO",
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
                                              "W9"};
  ASSERT_EQ(allowList.size(), 60u);

  Answer a = get(sim_->operatorPort(), "/api/v6/service_plan");
  ASSERT_EQ(a.json["success"], true);
  const Json& chans = a.json["result"]["channels"];
  ASSERT_TRUE(chans.is_object());
  std::vector<std::string> keys;
  // Digits sort before letters, so an object with sorted keys would begin with a numeric one. The
  // check on keys.front() therefore depends on Json keeping the order in which the answer was
  // written.
  for (auto it = chans.begin(); it != chans.end(); ++it) keys.push_back(it.key());
  auto isWhole = [](const std::string& k) {
    return !k.empty() && std::all_of(k.begin(), k.end(), ::isdigit);
  };
  EXPECT_FALSE(isWhole(keys.front())) << "a text key comes first in the answer's order";
  // Rebuilds the order in which JavaScript lists an object's keys: whole numbers first and
  // ascending, then text keys as written. Keys written as tf1_uhd, 612, 202 are visited as 202,
  // 612, tf1_uhd. This order decides which of two channels with the same name is kept.
  std::stable_partition(keys.begin(), keys.end(), isWhole);
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& x, const std::string& y) {
    return isWhole(x) && isWhole(y) && std::stoll(x) < std::stoll(y);
  });

  // Names still to be found. Each is erased at its first match, so the first channel in key order
  // takes the name. A later one with the same name is neither recorded nor counted as not allowed,
  // because the second condition looks in the full list.
  std::set<std::string> remaining(allowList.begin(), allowList.end());
  std::map<std::string, std::string> recorded;  // id -> name
  int notAllowed = 0, mixedCase = 0;
  for (const auto& k : keys) {
    const Json& c = chans[k];
    ASSERT_TRUE(c["name"].is_string() && c["icon_light"].is_string()) << k;
    const std::string name = c["name"];
    // The identifier may come as text or as a number; dump() turns the number 612 into the same
    // digits, so both can be compared with the key.
    const std::string id = c["id"].is_string() ? c["id"].get<std::string>() : c["id"].dump();
    EXPECT_EQ(id, k) << "the object is keyed by identifier";
    // Counts the names that a comparison without capitals would miss.
    if (name != upperLatin1(name)) ++mixedCase;
    if (remaining.erase(upperLatin1(name)) == 1) {
      recorded[id] = name;
    } else if (!std::count(allowList.begin(), allowList.end(), upperLatin1(name))) {
      ++notAllowed;
    }
  }
  // The message is evaluated only when the check fails, that is when the set has a first element
  // to show.
  EXPECT_TRUE(remaining.empty()) << "missing: " << *remaining.begin();
  EXPECT_GT(notAllowed, 2);
  EXPECT_GT(mixedCase, 30);
  EXPECT_EQ(recorded.count("612"), 1u) << "the numeric TF1 wins over the text key written first";
  EXPECT_EQ(recorded.count("tf1_uhd"), 0u);
  EXPECT_EQ(recorded.count("202"), 1u) << "the national France 3 wins over the regional one";

  // Counts the listings of each recorded channel; a channel may appear under several numbers.
  std::map<std::string, int> numbersPerChannel;
  int numbered301 = 0, numbered301AsText = 0;
  int kept = 0;
  for (const auto& e : a.json["result"]["channel_list"]) {
    const std::string id =
        e["channel_id"].is_string() ? e["channel_id"].get<std::string>() : e["channel_id"].dump();
    // The number 301 is expected once as an integer and once as text. Json does not convert
    // between the two, so both comparisons are needed.
    const bool is301 = e["number"] == 301 || e["number"] == "301";
    numbered301 += e["number"] == 301;
    numbered301AsText += e["number"] == "301";
    // Both entries numbered 301 leave here, after they were counted and before the integer check,
    // which the text one would fail.
    if (!recorded.count(id) || is301) continue;
    EXPECT_TRUE(e["number"].is_number_integer());
    ++numbersPerChannel[id];
    ++kept;
  }
  EXPECT_EQ(numbered301, 1);
  EXPECT_EQ(numbered301AsText, 1);
  // Read before the subscript on 202 below, which would insert a missing channel with a count of 0
  // and change the size.
  EXPECT_EQ(numbersPerChannel.size(), 60u) << "every allowed channel has a number";
  EXPECT_GT(kept, 60) << "some channels are listed under two numbers";
  EXPECT_EQ(numbersPerChannel["202"], 2);

  // The pictures the page derives (last two characters replaced by "48") exist.
  const std::string icon = chans["612"]["icon_light"];
  // The address ends in a two-digit size, so swapping the last two characters asks for the same
  // picture at 48.
  const std::string icon48 = icon.substr(0, icon.size() - 2) + "48";
  Answer picture = get(sim_->portalPort(), icon48.substr(sim_->portalBase().size()));
  EXPECT_EQ(picture.status, 200);
  EXPECT_NE(picture.body.find("<svg"), std::string::npos);
}

TEST_F(Contract, GuideWindowEntriesHaveTheShapeThePageReads) {
  const std::int64_t window = kNow - 3600;  // 18:00 UTC
  Answer a = epg("612", std::to_string(window));
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.json["success"], true);
  const Json& entries = a.json["result"]["entries"];
  ASSERT_TRUE(entries.is_array());
  ASSERT_GT(entries.size(), 2u);
  // Zero means that there is no earlier entry to compare with.
  std::int64_t previousEnd = 0;
  for (const auto& e : entries) {
    const Json& live = e["live"];
    ASSERT_TRUE(live["id"].is_number_integer());
    ASSERT_TRUE(live["title"].is_string());
    ASSERT_TRUE(live["start"].is_number_integer());
    ASSERT_TRUE(live["end"].is_number_integer());
    // A description is optional, but must be text when present.
    if (live.contains("description")) {
      EXPECT_TRUE(live["description"].is_string());
    }
    ASSERT_TRUE(e["pictures"].is_object());
    const std::int64_t start = live["start"], end = live["end"];
    // An entry belongs to the window when it overlaps it, not only when it lies inside: with the
    // window from 18:00 to 24:00, a programme from 17:30 to 18:10 counts, and so does one from
    // 23:50 to 01:00.
    EXPECT_LT(start, window + 6 * 3600);
    EXPECT_GT(end, window);
    if (previousEnd != 0) {
      EXPECT_EQ(start, previousEnd) << "entries follow each other";
    }
    previousEnd = end;
    // The picture may be absent or empty. contains() has to come first, because reading a missing
    // key of a const Json is undefined.
    if (e["pictures"].contains("main") && !e["pictures"]["main"].get<std::string>().empty()) {
      const std::string main = e["pictures"]["main"];
      const std::string icon = main.substr(0, main.size() - 2) + "88";
      EXPECT_EQ(get(sim_->portalPort(), icon.substr(sim_->portalBase().size())).status, 200);
    }
  }
  // Together with the check that every end is after the window's start, this means the first entry
  // is on air at that start.
  EXPECT_LE(entries.front()["live"]["start"].get<std::int64_t>(), window)
      << "the programme on air at the window's start is included";
}

TEST_F(Contract, GuideRefusals) {
  // A valid window, used by the rows that check something else, so that each of them has a single
  // reason to be refused.
  const std::string aligned = std::to_string(kNow - 3600);
  struct Row {
    const char* behaviour;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string msg;  // exact, when given
  };
  const std::string base = "/api/v1/epg/by_channel/";
  // The expected boundary is the one at or before the given time: 1767639600 / 21600 is 81835 and
  // a remainder, and 81835 * 21600 is 1767636000. One second past the boundary gives the same
  // number. A missing or wrong token is a 401, and a missing or foreign profile a 403.
  const Row rows[] = {
      {"a misaligned timestamp names the window's start", base + "612/" + std::to_string(kNow),
       auth(), 400, "timestamp should be aligned to 6 hours (expecting: 1767636000)"},
      {"one second after a boundary", base + "201/1767636001", auth(), 400,
       "timestamp should be aligned to 6 hours (expecting: 1767636000)"},
      {"a timestamp that is not a number", base + "612/tomorrow", auth(), 400, ""},
      {"an unknown channel", base + "999999/" + aligned, auth(), 404, ""},
      {"no token", base + "612/" + aligned, {{"X-OQEE-Profile", profile_}}, 401, ""},
      {"another token",
       base + "612/" + aligned,
       {{"Authorization", "Bearer x" + token_}, {"X-OQEE-Profile", profile_}},
       401,
       ""},
      {"no profile", base + "612/" + aligned, {{"Authorization", "Bearer " + token_}}, 403, ""},
      {"a profile of another household",
       base + "612/" + aligned,
       {{"Authorization", "Bearer " + token_}, {"X-OQEE-Profile", "1"}},
       403,
       ""},
  };
  for (const Row& r : rows) {
    Answer a = get(sim_->operatorPort(), r.path, r.headers);
    EXPECT_EQ(a.status, r.status) << r.behaviour;
    EXPECT_EQ(a.json["success"], false) << r.behaviour;
    EXPECT_TRUE(a.json["error"]["code"].is_string()) << r.behaviour;
    // An empty msg in the row means that the text is left unchecked.
    if (!r.msg.empty()) {
      EXPECT_EQ(a.json["error"]["msg"], r.msg) << r.behaviour;
    }
  }
  // Header names ignore case.
  Answer lower = get(sim_->operatorPort(), base + "612/" + aligned,
                     {{"authorization", "Bearer " + token_}, {"x-oqee-profile", profile_}});
  EXPECT_EQ(lower.json["success"], true);
}

TEST_F(Contract, GuideCoversThirteenDaysEachWayAndNothingBeyond) {
  // A day is four windows of 21600 seconds, so adding or taking off whole days keeps the timestamp
  // aligned. Forty days away is a valid question with an empty answer, not a refusal.
  const std::int64_t window = kNow - 3600;
  EXPECT_FALSE(epg("612", std::to_string(window - 13 * 86400)).json["result"]["entries"].empty());
  EXPECT_FALSE(epg("612", std::to_string(window + 13 * 86400)).json["result"]["entries"].empty());
  Answer far = epg("612", std::to_string(window + 40 * 86400));
  EXPECT_EQ(far.json["success"], true);
  EXPECT_TRUE(far.json["result"]["entries"].empty());
}

TEST_F(Contract, ProxyForwardsTheCallersHeadersAndGivesTheOperatorsAnswer) {
  // The address has to begin with operatorBase(), the only base the proxy accepts.
  const std::string operatorAddress =
      sim_->operatorBase() + "/api/v1/epg/by_channel/612/" + std::to_string(kNow - 3600);
  Answer direct = epg("612", std::to_string(kNow - 3600));
  // The inner address is percent-encoded so that it arrives whole as the value of url. The body is
  // compared byte for byte with the direct answer, so a lost token or profile would show as the
  // operator's refusal.
  Answer viaProxy = get(sim_->proxyPort(), "/?url=" + encodeComponent(operatorAddress), auth());
  EXPECT_EQ(viaProxy.status, 200);
  EXPECT_EQ(viaProxy.body, direct.body) << "the profile and token reached the operator";

  // The operator's refusals come back as they are, alignment included.
  Answer misaligned =
      get(sim_->proxyPort(),
          "/?url=" + encodeComponent(sim_->operatorBase() + "/api/v1/epg/by_channel/612/" +
                                     std::to_string(kNow)),
          auth());
  EXPECT_EQ(misaligned.json["error"]["msg"],
            "timestamp should be aligned to 6 hours (expecting: 1767636000)");
  // Only the profile is sent; a 401 shows that the proxy passes on what it received and adds no
  // token.
  Answer noToken = get(sim_->proxyPort(), "/?url=" + encodeComponent(operatorAddress),
                       {{"X-OQEE-Profile", profile_}});
  EXPECT_EQ(noToken.status, 401) << "no header is made up on the way";
}

TEST_F(Contract, ProxyRefusesEveryAddressOutsideTheOperatorBase) {
  const std::string base = sim_->operatorBase();  // http://127.0.0.1:<port>
  const std::string port = std::to_string(sim_->operatorPort());
  // Several rows begin with the permitted base, so comparing the beginning alone would let them
  // through. With port 8080, adding 0 gives port 80800, and adding @example.com turns the whole
  // base into user information for the host example.com. The base has to be followed by a slash,
  // which the bare base lacks.
  const std::pair<const char*, std::string> rows[] = {
      {"another host", "http://example.com/api/v6/service_plan"},
      {"the proxy itself", sim_->proxyBase() + "/?url=x"},
      {"a longer port", base + "0/api/v6/service_plan"},
      {"user information before another host", base + "@example.com/api/v6/service_plan"},
      {"the bare base without a path", base},
      {"another scheme", "https://127.0.0.1:" + port + "/api/v6/service_plan"},
      {"localhost instead of the configured host", "http://localhost:" + port + "/api/"},
      {"a space inside", base + "/api/v6/service plan"},
      {"a backslash", base + "\\@example.com/"},
      {"empty", ""},
  };
  for (const auto& [behaviour, address] : rows) {
    Answer a = get(sim_->proxyPort(), "/?url=" + encodeComponent(address), auth());
    EXPECT_EQ(a.status, 403) << behaviour;
    EXPECT_EQ(a.json["success"], false) << behaviour;
    EXPECT_EQ(a.json["error"]["code"], "forbidden_url") << behaviour;
  }
  // A missing url is a malformed request, answered with 400, while the empty one in the table is a
  // forbidden address, answered with 403.
  EXPECT_EQ(get(sim_->proxyPort(), "/", auth()).status, 400) << "no url at all";
}

TEST_F(Contract, RecordingLifecycleMovesTheQuotaAndTheGroups) {
  const Json entry = firstEntry("201");
  const std::int64_t length =
      entry["live"]["end"].get<std::int64_t>() - entry["live"]["start"].get<std::int64_t>();
  // A broadcast that starts after now, so that it is to come.
  const Json later =
      epg("201", std::to_string(kNow - 3600 + 6 * 3600)).json["result"]["entries"][1];
  // The guide's own length, without margins, from which the expected quota is worked out.
  const std::int64_t laterLength =
      later["live"]["end"].get<std::int64_t>() - later["live"]["start"].get<std::int64_t>();
  (void)length;

  EXPECT_EQ(quota()["current_use"], 0);
  // Kept to compare after the bookings: free stays at 360000 seconds while current_use grows, so
  // it is the whole allowance and not what remains.
  const std::int64_t allowance = quota()["free"];
  EXPECT_EQ(allowance, 100 * 3600);

  const std::string r = rights();
  Answer made = create(
      {{"diffusion_id", later["live"]["id"]}, {"margin_before", 300}, {"margin_after", 1200}}, r);
  ASSERT_EQ(made.json["success"], true) << made.body;
  Answer range =
      create({{"channel_id", 201}, {"start", kNow + 86400}, {"end", kNow + 86400 + 5400}}, r);
  ASSERT_EQ(range.json["success"], true) << range.body;
  // Margins count against the quota: a broadcast of 3600 seconds with margins of 300 and 1200
  // takes 5100, and the range of 5400 brings the use to 10500.
  EXPECT_EQ(quota()["current_use"], laterLength + 1500 + 5400);
  EXPECT_EQ(quota()["free"], allowance);

  // Asks for the list again at each call, so the groups follow the clock. Items of another type
  // are left out, and a group without recordings gets no entry in the map; reading it later
  // inserts an empty list of size 0.
  auto groups = [&] {
    std::map<std::string, std::vector<Json>> out;
    Answer list = get(sim_->operatorPort(), "/api/v1/user/my_list", auth());
    EXPECT_EQ(list.json["success"], true);
    for (const auto& g : list.json["result"]) {
      for (const auto& item : g["records"]) {
        if (item["type"] == "record") out[g["key"]].push_back(item);
      }
    }
    return out;
  };
  auto g = groups();
  ASSERT_EQ(g["records_incoming"].size(), 2u);
  // The broadcast comes before the range both by booking and by start: it begins before 06:00 UTC
  // on Tuesday, the range at 19:00 that day.
  const Json byBroadcast = g["records_incoming"][0];
  EXPECT_EQ(byBroadcast["record"]["start_time"], later["live"]["start"]);
  // The duration and start stay those of the broadcast; the margins are reported beside them and
  // not added in.
  EXPECT_EQ(byBroadcast["record"]["duration"], laterLength);
  EXPECT_EQ(byBroadcast["record"]["margin_before"], 300);
  EXPECT_EQ(byBroadcast["record"]["margin_after"], 1200);
  EXPECT_EQ(byBroadcast["record"]["channel_id"], 201);
  EXPECT_EQ(byBroadcast["live"]["title"], later["live"]["title"]);
  const Json byRange = g["records_incoming"][1];
  EXPECT_FALSE(byRange.contains("live")) << "a time range has no title";
  EXPECT_EQ(byRange["record"]["duration"], 5400);

  // Time passes: both end, and become available; much later they are old.
  sim_->context().clock.setFixed(kNow + 3 * 86400);
  g = groups();
  EXPECT_EQ(g["records_incoming"].size(), 0u);
  EXPECT_EQ(g["records_available"].size(), 2u);
  sim_->context().clock.setFixed(kNow + 30 * 86400);
  g = groups();
  EXPECT_EQ(g["records_old"].size(), 2u);

  // Deleting frees the quota; a second deletion of the same recording is refused.
  const std::string id = std::to_string(byRange["record"]["id"].get<std::int64_t>());
  EXPECT_EQ(del(sim_->operatorPort(), "/api/v4/user/npvr/records/" + id, auth()).json["success"],
            true);
  // The broadcast still counts thirty days on: a recording that has become old keeps its share of
  // the quota until it is deleted.
  EXPECT_EQ(quota()["current_use"], laterLength + 1500);
  Answer again = del(sim_->operatorPort(), "/api/v4/user/npvr/records/" + id, auth());
  EXPECT_EQ(again.json["success"], false);
  EXPECT_EQ(again.status, 404);

  // Recordings belong to their profile.
  Answer login = post(sim_->operatorPort(), "/api/v5/user/login", R"({"type":"ip"})");
  // This login only supplies the second profile's identifier. The request below sends token_ from
  // the first login, so that token has to stay valid after a later one.
  const std::string other = login.json["result"]["profiles"][1]["id"];
  Answer otherQuota = get(sim_->operatorPort(), "/api/v1/user/npvr/quota",
                          {{"Authorization", "Bearer " + token_}, {"X-OQEE-Profile", other}});
  EXPECT_EQ(otherQuota.json["result"]["current_use"], 0);
}

TEST(ContractControl, TheClockMovesOnlyWhenControlIsOn) {
  Settings s = testSettings();
  // With control off the clock's route answers 404, as if it did not exist.
  auto closed = startOrFail(s);
  EXPECT_EQ(post(closed->portalPort(), "/_simulator/now", "1800000000").status, 404);
  s.control = true;
  auto open = startOrFail(s);
  // The time can be given as a date: midnight UTC on 1 January 2027 is 1798761600. It is read back
  // through the route and from the clock itself, to show that both see the same time.
  EXPECT_EQ(post(open->portalPort(), "/_simulator/now", "2027-01-01T00:00Z").json["now"],
            1798761600);
  EXPECT_EQ(get(open->portalPort(), "/_simulator/now").json["now"], 1798761600);
  EXPECT_EQ(open->context().clock.now(), 1798761600);
  // Text that is no time is refused before anything is set, so the clock keeps its earlier value.
  EXPECT_EQ(post(open->portalPort(), "/_simulator/now", "soon").status, 400);
  EXPECT_EQ(open->context().clock.now(), 1798761600);
}

// A channel moves one broadcast of a series after it was booked: the guide and the search show
// it at its new time under a new identifier, and the booked recording stays where it was.
class ContractMove : public Contract {
 protected:
  // Replaces the base version without calling it, so one simulator is started, with control on
  // from the beginning.
  void SetUp() override {
    Settings s = testSettings();
    s.control = true;
    start(s);
  }
};

TEST_F(ContractMove, AMovedBroadcastGetsANewTimeAndIdentifierAndTheBookingStays) {
  // The next window, from 00:00 UTC on Tuesday. Its third entry starts after kNow, so it can be
  // booked and moved.
  const std::int64_t window = kNow - 3600 + 6 * 3600;
  const Json before = epg("612", std::to_string(window)).json["result"]["entries"][2];
  const std::int64_t oldId = before["live"]["id"];
  const std::int64_t oldStart = before["live"]["start"];
  const std::string title = before["live"]["title"];
  // Booked before the move, to see afterwards that the recording does not follow the broadcast.
  ASSERT_EQ(create({{"diffusion_id", oldId}, {"margin_before", 0}, {"margin_after", 0}}, rights())
                .json["success"],
            true);

  // The body is the identifier, a colon and the shift in seconds; 2700 is 45 minutes.
  const std::string move = std::to_string(oldId) + ":2700";
  const Answer moved = post(sim_->portalPort(), "/_simulator/move", move);
  ASSERT_EQ(moved.status, 200);
  // A move issues a new identifier, which has to be read from the answer for the requests below.
  const std::int64_t newId = moved.json["diffusion_id"];
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(moved.json["start"], oldStart + 2700);
  EXPECT_EQ(moved.json["title"], title);

  bool oldSeen = false, newSeen = false;
  // The shift may carry the broadcast into the next window, so the window is worked out again; the
  // integer division rounds down. A start of 1767660300 becomes 1767663000, which divided by 21600
  // gives 81836, and the window begins at 1767657600.
  const std::int64_t newWindow = (oldStart + 2700) / (6 * 3600) * (6 * 3600);
  const Answer guide = epg("612", std::to_string(newWindow));
  for (const auto& e : guide.json["result"]["entries"]) {
    // Once true, the flag stays true for the rest of the entries.
    oldSeen = oldSeen || e["live"]["id"] == oldId;
    if (e["live"]["id"] == newId) {
      newSeen = true;
      EXPECT_EQ(e["live"]["start"], oldStart + 2700);
      EXPECT_EQ(e["live"]["title"], title);
    }
  }
  EXPECT_FALSE(oldSeen) << "the guide still lists the old time";
  EXPECT_TRUE(newSeen) << "the guide does not list the new time";

  // The old identifier can no longer be booked, the new one can.
  const std::string r = rights();
  EXPECT_EQ(create({{"diffusion_id", oldId}, {"margin_before", 0}, {"margin_after", 0}}, r)
                .json["success"],
            false);
  EXPECT_EQ(create({{"diffusion_id", newId}, {"margin_before", 0}, {"margin_after", 0}}, r)
                .json["success"],
            true);
  // Both recordings are listed: the stale one at the old time, the new one 45 minutes later.
  std::set<std::int64_t> starts;
  // Only the group of recordings to come is read. A set is enough, since the two starts differ by
  // 2700 seconds.
  const Answer list = get(sim_->operatorPort(), "/api/v1/user/my_list", auth());
  for (const auto& group : list.json["result"]) {
    if (group["key"] != "records_incoming") continue;
    for (const auto& item : group["records"]) {
      if (item["type"] == "record") starts.insert(item["record"]["start_time"].get<std::int64_t>());
    }
  }
  EXPECT_EQ(starts.count(oldStart), 1u);
  EXPECT_EQ(starts.count(oldStart + 2700), 1u);

  // Bad requests change nothing.
  EXPECT_EQ(post(sim_->portalPort(), "/_simulator/move", move).status, 404) << "moved twice";
  // A well-formed request for an identifier that the guide does not hold is a 404.
  EXPECT_EQ(post(sim_->portalPort(), "/_simulator/move", "123:600").status, 404);
  // These are refused for their form or their shift: nothing at all, no colon, a shift of zero,
  // one that is too large, an identifier that is not a number, and three parts. The identifier 1
  // in the second and third shift rows does not turn them into a 404, so the form is judged before
  // the broadcast is looked up.
  for (const char* body : {"", "612", "1:0", "1:99999", "x:60", "1:60:60"}) {
    EXPECT_EQ(post(sim_->portalPort(), "/_simulator/move", body).status, 400) << body;
  }
}

// An episode aired again: the later broadcast shows the earlier one's title and description in
// the guide, so a client that records only new episodes can tell it is one it has.
TEST_F(ContractMove, ARerunShowsTheEarlierEpisodeUnderItsOwnTimeAndIdentifier) {
  // Cuts the episode part, from the last " - S" on, so that two episodes of one series give the
  // same key.
  const auto base = [](const Json& e) {
    const std::string t = e["live"]["title"];
    return t.substr(0, t.rfind(" - S"));
  };
  // Two episodes of one series, from the guide of the days to come.
  std::map<std::string, Json> series;
  // Both stay null until a pair is found, which is also what ends the outer loop.
  Json first, second;
  const std::int64_t window = kNow - 3600;  // the guide's windows start at 01:00, 07:00… Paris
  // Four windows a day for eight days at most. The break further down leaves only the inner loop;
  // the test on second then stops this one.
  for (std::int64_t w = 0; w < 4 * 8 && second.is_null(); ++w) {
    const Answer guide = epg("612", std::to_string(window + w * 6 * 3600));
    for (const auto& e : guide.json["result"]["entries"]) {
      if (e["live"]["title"].get<std::string>().find(" - S") == std::string::npos) continue;
      const auto earlier = series.find(base(e));
      // The titles have to differ, or the rerun would change nothing visible. This also passes
      // over a programme that spans two windows and is therefore listed twice.
      if (earlier != series.end() && earlier->second["live"]["title"] != e["live"]["title"]) {
        first = earlier->second;
        second = e;
        break;
      }
      // emplace does nothing when the series is already known, so the earliest broadcast seen
      // remains the one to compare with.
      series.emplace(base(e), e);
    }
  }
  ASSERT_FALSE(first.is_null() || second.is_null()) << "no series aired two days running";
  ASSERT_NE(first["live"]["title"], second["live"]["title"]);
  // The later broadcast receives the episode and the earlier one provides it. The request names
  // them in that order, separated by a colon.
  const std::int64_t id = second["live"]["id"];
  const std::int64_t source = first["live"]["id"];

  const Answer aired = post(sim_->portalPort(), "/_simulator/rerun",
                            std::to_string(id) + ":" + std::to_string(source));
  ASSERT_EQ(aired.status, 200);
  EXPECT_EQ(aired.json["title"], first["live"]["title"]);
  // Taken from the guide as it was before the rerun, to show that the time stays the same.
  const std::int64_t start = second["live"]["start"];
  bool seen = false;
  // Finds the window that holds the start, counted from the first one: 50000 seconds after it is 2
  // whole windows, so the request asks for 43200 seconds after it.
  const Answer again =
      epg("612", std::to_string(window + (start - window) / (6 * 3600) * (6 * 3600)));
  for (const auto& e : again.json["result"]["entries"]) {
    if (e["live"]["id"] != id) continue;
    seen = true;
    EXPECT_EQ(e["live"]["title"], first["live"]["title"]);
    EXPECT_EQ(e["live"]["start"], start);
    // A missing description reads as null on either side, so two broadcasts without one count as
    // equal.
    EXPECT_EQ(e["live"].value("description", Json()), first["live"].value("description", Json()));
  }
  EXPECT_TRUE(seen);

  // A broadcast cannot be a rerun of itself. Unlike a move, a rerun with unknown identifiers, as
  // in 1:2, is answered with 400 and not 404.
  const std::string self = std::to_string(id) + ":" + std::to_string(id);
  for (const std::string& body : {std::string(""), std::string("1:2"), self, std::string("x:1"),
                                  std::to_string(id) + ":", std::to_string(id) + ":-1"}) {
    EXPECT_EQ(post(sim_->portalPort(), "/_simulator/rerun", body).status, 400) << body;
  }
}

TEST(ContractControl, NoMovesWithoutControl) {
  // The default test settings leave control off, so the route answers 404.
  auto closed = startOrFail(testSettings());
  EXPECT_EQ(post(closed->portalPort(), "/_simulator/move", "1:60").status, 404);
}

TEST_F(Contract, RecordingRefusals) {
  const std::string r = rights();
  // The second entry begins where the first ends, and the first ends after the window's start at
  // 00:00 UTC on Tuesday. So this broadcast always lies after kNow.
  const Json later =
      epg("118", std::to_string(kNow - 3600 + 6 * 3600)).json["result"]["entries"][1];
  const Json id = later["live"]["id"];
  const std::int64_t length =
      later["live"]["end"].get<std::int64_t>() - later["live"]["start"].get<std::int64_t>();
  // Has to succeed first, so that the row about a broadcast already booked finds a booking.
  ASSERT_EQ(
      create({{"diffusion_id", id}, {"margin_before", 0}, {"margin_after", 0}}, r).json["success"],
      true);
  const Json past = firstEntry("118");  // ended before now

  // The reason for a refusal comes under one of two names in the error object, so each row says
  // where to look.
  struct Row {
    const char* behaviour;
    Json body;
    std::string rights;
    const char* textField;  // where the page finds the text: "message", or "msg"
  };
  // A day ahead, so that the time ranges starting here are not refused for lying in the past.
  const std::int64_t day = kNow + 86400;
  // The limit is 240 minutes, 14400 seconds, margins included. For a broadcast of 5400 seconds the
  // margin in the table is 14400 - 5400 + 60 = 9060, and the total 14460, one minute over. In the
  // last row end minus start would be 18000000000000000000, more than a signed 64-bit integer
  // holds, so the refusal must not rest on a plain subtraction.
  const Row rows[] = {
      {"a wrong rights token",
       {{"channel_id", 118}, {"start", day}, {"end", day + 60}},
       "nope",
       "message"},
      {"an unknown broadcast",
       {{"diffusion_id", 123}, {"margin_before", 0}, {"margin_after", 0}},
       r,
       "msg"},
      {"a broadcast already booked",
       {{"diffusion_id", id}, {"margin_before", 300}, {"margin_after", 0}},
       r,
       "message"},
      {"a time range of 241 minutes",
       {{"channel_id", 118}, {"start", day}, {"end", day + 241 * 60}},
       r,
       "message"},
      {"margins that take a broadcast past 240 minutes",
       {{"diffusion_id", later["live"]["id"]},
        {"margin_before", 240 * 60 - length + 60},
        {"margin_after", 0}},
       r,
       "message"},
      {"a broadcast that has ended",
       {{"diffusion_id", past["live"]["id"]}, {"margin_before", 0}, {"margin_after", 0}},
       r,
       "msg"},
      {"an end before the start",
       {{"channel_id", 118}, {"start", day}, {"end", day - 60}},
       r,
       "message"},
      {"an unknown channel", {{"channel_id", 4242}, {"start", day}, {"end", day + 60}}, r, "msg"},
      {"a margin that is text",
       {{"diffusion_id", id}, {"margin_before", "5"}, {"margin_after", 0}},
       r,
       "message"},
      {"a negative margin",
       {{"diffusion_id", id}, {"margin_before", -300}, {"margin_after", 0}},
       r,
       "message"},
      {"neither form", {{"title", "x"}}, r, "message"},
      {"huge timestamps",
       {{"channel_id", 118}, {"start", -9000000000000000000LL}, {"end", 9000000000000000000LL}},
       r,
       "message"},
  };
  // All rows run on the same simulator, so a refusal that stored something would be carried into
  // the following ones. The range after the loop gives its channel as text and is accepted,
  // whereas a margin given as text is refused.
  for (const Row& row : rows) {
    Answer a = create(row.body, row.rights);
    EXPECT_EQ(a.json["success"], false) << row.behaviour;
    EXPECT_GE(a.status, 400) << row.behaviour;
    const Json& text = a.json["error"][row.textField];
    EXPECT_TRUE(text.is_string() && !text.get<std::string>().empty()) << row.behaviour << a.body;
  }
  // Exactly 240 minutes is allowed.
  EXPECT_EQ(
      create({{"channel_id", "118"}, {"start", day}, {"end", day + 240 * 60}}, r).json["success"],
      true);
}

TEST_F(Contract, MyListCarriesGroupsAndItemsThePageMustSkip) {
  // SetUp has already started a simulator without samples; start() replaces it and logs in again,
  // so auth() below fits the new one.
  Settings s = testSettings();
  s.sampleRecords = true;
  start(s);
  Answer list = get(sim_->operatorPort(), "/api/v1/user/my_list", auth());
  ASSERT_EQ(list.json["success"], true);
  std::set<std::string> keys;
  std::set<std::string> types;
  for (const auto& g : list.json["result"]) {
    keys.insert(g["key"].get<std::string>());
    // Gathers types over all groups, since the check is that a reader meets items other than
    // recordings somewhere in the list.
    for (const auto& item : g["records"]) types.insert(item["type"].get<std::string>());
  }
  for (const char* k : {"records_incoming", "records_available", "records_old"}) {
    EXPECT_EQ(keys.count(k), 1u) << k;
  }
  EXPECT_GT(keys.size(), 3u) << "other groups too";
  EXPECT_GT(types.size(), 1u) << "other item types too";
}

TEST_F(Contract, SearchByHoursFindsWhatSearchByMinutesMisses) {
  // Look for a series whose weekday and weekend times share the hour but not the minutes.
  const std::int64_t monday = parisDay(kNow);
  // Reads the guide directly in the simulator to choose a case, then puts the question over HTTP.
  const Guide& guide = sim_->context().guide;
  bool found = false;
  for (const auto& channel : channels()) {
    if (found) break;
    // Compares addresses, so channel has to be a reference into channels(); a copy would never
    // match. The search takes a name, and would answer for the other channel that bears it.
    if (findChannelByName(channel.name) != &channel) continue;  // a name's losing duplicate
    const auto weekday = guide.day(channel, monday + 1);        // Tuesday
    const auto weekend = guide.day(channel, monday + 5);        // Saturday
    for (const auto& b : weekday) {
      const std::string t = withoutEpisodeSuffix(b.title);
      // A title that loses nothing has no episode part and is no series.
      if (t == b.title) continue;
      const int m = parisSecondOfDay(b.start) / 60;
      // Wants the same hour and different minutes: 20:50 is minute 1250 and 20:35 is minute 1235,
      // and both divided by 60 give 20.
      const auto other = std::find_if(weekend.begin(), weekend.end(), [&](const Broadcast& w) {
        const int wm = parisSecondOfDay(w.start) / 60;
        return withoutEpisodeSuffix(w.title) == t && wm / 60 == m / 60 && wm != m;
      });
      if (other == weekend.end()) continue;
      found = true;
      const std::string after = hhmm(m);
      const std::string before = hhmm(parisSecondOfDay(b.end) / 60);
      // Channel names hold accents and plus signs, and a bare plus in a query reads as a space,
      // hence the encoding. The full episode title is sent, yet the results may be other episodes:
      // the search compares titles without that part.
      auto ask = [&](const std::string& a, const std::string& z) {
        return get(sim_->searchPort(), "/api/?channel=" + encodeComponent(channel.name) +
                                           "&searchType=same&search=" + encodeComponent(b.title) +
                                           "&after=" + a + "&before=" + z);
      };
      Answer minutes = ask(after, before);
      // The first two characters of 20:50 leave 20, which makes the bound a whole hour.
      Answer hours = ask(after.substr(0, 2), before.substr(0, 2));
      ASSERT_EQ(minutes.json["success"], true);
      ASSERT_EQ(hours.json["success"], true);
      const auto& mg = minutes.json["guide"];
      const auto& hg = hours.json["guide"];
      // Strictly more: the weekend broadcast shares the hour and so is found by hours, but its
      // minutes differ and the other search leaves it out.
      EXPECT_GT(hg.size(), mg.size()) << channel.name << " " << t;
      std::int64_t previous = 0;
      for (const auto& g : hg) {
        // The date takes the first ten characters and the time starts at offset 11.
        const std::string sf = g["startFormatted"];
        EXPECT_EQ(sf.substr(11, 2), after.substr(0, 2));
        EXPECT_EQ(withoutEpisodeSuffix(g["title"]), t);
        EXPECT_GE(g["startTimestamp"].get<std::int64_t>(), previous) << "time order";
        previous = g["startTimestamp"];
        EXPECT_EQ(sf.substr(0, 10).size(), 10u);
        // The search gives milliseconds where the guide gives seconds, so each value is a multiple
        // of 1000 and is divided before use.
        EXPECT_EQ(g["endTimestamp"].get<std::int64_t>() % 1000, 0) << "milliseconds";
        const std::string ef = g["endFormatted"];
        const std::int64_t end = g["endTimestamp"].get<std::int64_t>() / 1000;
        // The last five characters are the time of day in Paris, worked out again here from the
        // timestamp.
        EXPECT_EQ(ef.substr(ef.size() - 5), hhmm(parisSecondOfDay(end) / 60));
      }
      // With minutes in the bounds, each result starts exactly at the time asked for.
      for (const auto& g : mg) EXPECT_EQ(g["startFormatted"].get<std::string>().substr(11), after);
      const std::int64_t until = hours.json["untilTimestamp"];
      EXPECT_EQ(until, parisMidnight(monday + 11) * 1000) << "about eleven days ahead";
      // One series is enough. This leaves the loop over the weekday, and found stops the one over
      // the channels.
      break;
    }
  }
  EXPECT_TRUE(found) << "the guide has a series at two times of the same hour";
}

TEST_F(Contract, SearchRefusals) {
  // Each row differs from a valid query in one point. The bounds may be plain hours, as 20 and 21
  // are, but not 8h.
  const std::pair<const char*, std::string> rows[] = {
      {"an unknown channel", "channel=Canal%2042&searchType=same&search=x&after=20&before=21"},
      {"another search type", "channel=TF1&searchType=like&search=x&after=20&before=21"},
      {"a malformed bound", "channel=TF1&searchType=same&search=x&after=8h&before=21"},
      {"a missing key", "channel=TF1&searchType=same&search=x&after=20"},
      {"an empty title", "channel=TF1&searchType=same&search=&after=20&before=21"},
  };
  for (const auto& [behaviour, query] : rows) {
    Answer a = get(sim_->searchPort(), "/api/?" + query);
    EXPECT_EQ(a.json["success"], false) << behaviour;
  }
  // A title nobody broadcasts is still a successful search that finds nothing.
  Answer none =
      get(sim_->searchPort(), "/api/?channel=TF1&searchType=same&search=Rien&after=20&before=21");
  EXPECT_EQ(none.json["success"], true);
  EXPECT_TRUE(none.json["guide"].empty());
}

TEST(ContractDeterminism, SameSeedAndClockGiveTheSameGuideAndSearch) {
  // Each call starts a new simulator, so equal texts cannot come from state left by an earlier
  // one. The text joins the guide of three channels over 16 windows, two days on either side, and
  // one search.
  auto answers = [](std::uint64_t seed) {
    Settings s = testSettings();
    s.seed = seed;
    auto sim = startOrFail(s);
    Answer login = post(sim->operatorPort(), "/api/v5/user/login", R"({"type":"ip"})");
    const httplib::Headers h = {
        {"Authorization", "Bearer " + login.json["result"]["token"].get<std::string>()},
        {"X-OQEE-Profile", login.json["result"]["profiles"][0]["id"].get<std::string>()}};
    std::string all;
    for (const char* channel : {"612", "201", "505"}) {
      for (int w = -8; w < 8; ++w) {
        all += get(sim->operatorPort(),
                   std::string("/api/v1/epg/by_channel/") + channel + "/" +
                       std::to_string(kNow - 3600 + w * 6 * 3600),
                   h)
                   .body;
      }
    }
    const std::string portal = sim->portalBase();
    // The portal's address stands in the picture links and its port can differ between two runs,
    // so it is replaced by a fixed word before comparing. The search goes on from the place of the
    // last replacement.
    for (std::size_t p = all.find(portal); p != std::string::npos; p = all.find(portal, p)) {
      all.replace(p, portal.size(), "<portal>");
    }
    // Added after the replacement, so the search answer is compared as it was received.
    all += get(sim->searchPort(),
               "/api/"
               "?channel=TF1&searchType=same&search=Programmes%20de%20la%20nuit&after=01&before=05")
               .body;
    return all;
  };
  const std::string first = answers(42);
  EXPECT_EQ(first, answers(42));
  // A different seed has to change the text; otherwise the equality above would also hold for a
  // guide that ignores the seed.
  EXPECT_NE(first, answers(43));
}

TEST_F(Contract, CrossOriginHeadersOnEveryServiceAndPreflight) {
  // One route for each service, and a second one of the operator for DELETE, the method asked for
  // below.
  const std::pair<int, std::string> routes[] = {
      {sim_->operatorPort(), "/api/v1/user/my_list"},
      {sim_->operatorPort(), "/api/v4/user/npvr/records/1"},
      {sim_->proxyPort(), "/?url=x"},
      {sim_->searchPort(), "/api/"},
      {sim_->portalPort(), "/img/channel/612/light/48"},
  };
  for (const auto& [port, path] : routes) {
    auto c = clientFor(port);
    // Built by hand to carry the three headers a browser sends before a cross-origin request.
    // There is no token in it, as browsers send none at this stage, so the services must answer
    // without asking for one.
    httplib::Request pre;
    pre.method = "OPTIONS";
    pre.path = path;
    pre.headers = {{"Origin", "http://127.0.0.1:5173"},
                   {"Access-Control-Request-Method", "DELETE"},
                   {"Access-Control-Request-Headers",
                    "authorization,x-oqee-profile,x-oqee-platform,x-oqee-customization,"
                    "x-fbx-rights-token,content-type"}};
    const auto r = c.send(pre);
    ASSERT_TRUE(r) << path;
    EXPECT_LT(r->status, 300) << path;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*") << path;
    // Header names ignore case, so the list is put in lower case before the names are looked for.
    std::string allowed = r->get_header_value("Access-Control-Allow-Headers");
    std::transform(allowed.begin(), allowed.end(), allowed.begin(), ::tolower);
    for (const char* h : {"authorization", "x-oqee-profile", "x-oqee-platform",
                          "x-oqee-customization", "x-fbx-rights-token", "content-type"}) {
      EXPECT_NE(allowed.find(h), std::string::npos) << path << " " << h;
    }
    EXPECT_NE(r->get_header_value("Access-Control-Allow-Methods").find("DELETE"),
              std::string::npos);
    // The answer itself, refusals included, carries the origin header too.
    Answer a = get(port, path, {{"Origin", "http://127.0.0.1:5173"}});
    EXPECT_EQ(headerOf(a, "Access-Control-Allow-Origin"), "*") << path;
  }
  EXPECT_EQ(get(sim_->operatorPort(), "/nothing/here").json["success"], false)
      << "unknown routes answer the envelope";
}

TEST(ContractCors, AListOfOriginsIsEchoedAndOthersGetNothing) {
  Settings s = testSettings();
  s.corsOrigins = {"http://127.0.0.1:5173"};
  auto sim = startOrFail(s);
  auto header = [&](const std::string& origin) {
    auto c = clientFor(sim->operatorPort());
    const auto r = c.Get("/api/v6/service_plan", {{"Origin", origin}});
    // A failed connection returns a text of its own, because an empty one would look like the
    // missing header that the second check expects.
    return r ? r->get_header_value("Access-Control-Allow-Origin") : std::string("no answer");
  };
  EXPECT_EQ(header("http://127.0.0.1:5173"), "http://127.0.0.1:5173");
  EXPECT_EQ(header("http://evil.example"), "");
}

// Sends raw bytes and reads whatever comes back until the server closes or 2 s pass.
std::string rawExchange(int port, const std::string& bytes) {
  // Works on a bare socket because an HTTP client would not send malformed requests.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // The limit holds for each recv call, which then returns -1 and ends the reading loop.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
    // already closed by the server into an error; the default signal would end the whole test
    // program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Not a failure of the test: a server may stop reading an oversized request, and its answer is
    // still worth collecting.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The sending side has just been closed, which tells the server that no more bytes will come, so
  // it need not wait for a body that was announced and never sent.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close by the server; a negative value is an error or the time limit.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(Contract, HostileRequestsDoNotStopTheSimulator) {
  // Thirty thousand open brackets and none closed, for a parser or handler that might go one call
  // deeper at each level.
  const std::string deep(30000, '[');
  // The last row gives its length because it contains zero bytes, at the first of which a plain
  // conversion from a literal would stop.
  const std::string rows[] = {
      "GARBAGE\r\n\r\n",
      "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
      "POST /api/v5/user/login HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n{",
      "POST /api/v5/user/login HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n\xff\xfe\x00",
      "POST /api/v5/user/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
          std::to_string(deep.size()) + "\r\n\r\n" + deep,
      "POST /api/v4/user/npvr/records HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\nzz\r\n",
      "GET /?url=%ZZ%00%C3 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /api/v1/epg/by_channel/%00/%FF HTTP/1.1\r\nHost: x\r\n\r\n",
      "DELETE /api/v4/user/npvr/records/99999999999999999999999 HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
  };
  for (const auto& bytes : rows) {
    for (int port :
         {sim_->operatorPort(), sim_->proxyPort(), sim_->searchPort(), sim_->portalPort()}) {
      // The answer is ignored: a refusal and a closed connection are both acceptable. What counts
      // is that the services still answer at the end.
      rawExchange(port, bytes);
    }
  }
  // Hostile JSON through the ordinary client, each with the full credentials.
  const std::string r = rights();
  // Valid credentials take these bodies past the checks on the headers. 1e400 is beyond a double,
  // whose largest value is near 1.8e308, and the identifier of 23 digits is beyond a 64-bit
  // integer.
  for (const std::string& body :
       {std::string("null"), std::string("[]"), std::string("{\"diffusion_id\":{}}"),
        std::string("{\"diffusion_id\":1e400}"),
        std::string("{\"channel_id\":[],\"start\":1,\"end\":2}"),
        std::string("{\"diffusion_id\":\"99999999999999999999999\",\"margin_before\":0,\"margin_"
                    "after\":0}"),
        deep}) {
    auto h = auth();
    h.emplace("X-fbx-rights-token", r);
    Answer a = post(sim_->operatorPort(), "/api/v4/user/npvr/records", body, h);
    // Shows only the beginning of the body, as the last one is 30000 characters long.
    EXPECT_EQ(a.json["success"], false) << body.substr(0, 40);
  }
  Answer search =
      get(sim_->searchPort(), "/api/?channel=%00%FF&searchType=same&search=%C3&after=99&before=-1");
  // The bounds 99 and -1 are no hours, and the channel is not a known name, so the search has to
  // refuse in its usual form.
  EXPECT_EQ(search.json["success"], false);
  // Still serving, every service.
  EXPECT_EQ(get(sim_->operatorPort(), "/api/v6/service_plan").json["success"], true);
  EXPECT_EQ(epg("612", std::to_string(kNow - 3600)).json["success"], true);
  EXPECT_EQ(get(sim_->portalPort(), "/my_list/records").status, 200);
}

TEST(ContractFaults, InjectedFaultsLookLikeTheirRealCounterparts) {
  struct Row {
    const char* behaviour;
    double Settings::*rate;
  };
  {
    // A rate of 1 strikes every request that can be faulted, which leaves nothing to chance.
    Settings s = testSettings();
    s.errorRate = 1;
    auto sim = startOrFail(s);
    Answer a = get(sim->operatorPort(), "/api/v6/service_plan");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.json["success"], false) << "an operator failure keeps the envelope";
    EXPECT_EQ(get(sim->portalPort(), "/").status, 200) << "the portal is never faulted";
  }
  {
    Settings s = testSettings();
    s.notJsonRate = 1;
    auto sim = startOrFail(s);
    Answer a = get(sim->searchPort(), "/api/?channel=TF1");
    // Something did arrive, but parsing it gave a discarded value, unlike a cut connection.
    EXPECT_TRUE(a.answered);
    EXPECT_TRUE(a.json.is_discarded()) << "an answer that is not JSON";
  }
  {
    Settings s = testSettings();
    s.dropRate = 1;
    auto sim = startOrFail(s);
    Answer a = get(sim->operatorPort(), "/api/v6/service_plan");
    // The client may report no answer at all or a truncated one; either way no JSON object comes
    // out of it.
    EXPECT_FALSE(a.answered && a.json.is_object()) << "the connection is cut before the body";
  }
  {
    // The path narrows the rate of 1 to the addresses that begin with it.
    Settings s = testSettings();
    s.faultPath = "/api/v1/";
    s.errorRate = 1;
    auto sim = startOrFail(s);
    EXPECT_EQ(get(sim->operatorPort(), "/api/v6/service_plan").status, 200) << "outside the path";
    EXPECT_EQ(get(sim->operatorPort(), "/api/v1/user/my_list").status, 500) << "inside the path";
  }
  {
    Settings s = testSettings();
    s.hangPath = "/api/v6/";
    auto sim = startOrFail(s);
    auto c = clientFor(sim->operatorPort());
    // One second is enough to show that no answer comes, and keeps the test from waiting for the
    // client's longer limit.
    c.set_read_timeout(1);
    const auto r = c.Get("/api/v6/service_plan");
    EXPECT_FALSE(r) << "no answer";
    // Asked while the other request may still be held, to show that one silent route does not
    // block the rest of the service.
    EXPECT_EQ(get(sim->operatorPort(), "/api/v5/user/login").status, 404)
        << "other routes still answer (GET on a POST route)";
    sim->stop();  // releases the held request
  }
}

}  // namespace
}  // namespace velmo::simulator
