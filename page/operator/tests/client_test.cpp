/*
 * Checks the operator client from both ends with fixed data and no network. Request builders are
 * compared with literal HTTP requests, and answer readers are fed inline JSON, parsed by a small
 * helper, before their outcome and extracted values are checked. The readers tell a refusal from
 * an answer whose outer shape is wrong, while an unreadable entry inside a good guide or
 * recordings list is only left out and counted. The tests share constants and helpers but no
 * mutable state, so they can run in any order.
 */
#include "velmo/operator/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "velmo/js/text.h"

namespace velmo::oqee {
// The operator's wire formats are read with the browser's rules throughout.
using namespace velmo::js;  // NOLINT(google-build-using-namespace): the whole file speaks them
namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// On bad text the test is marked failed, the text is printed, and a default Json is returned so
// the caller can carry on.
Json J(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Has no trailing slash. The service plan row passes the same host with one, and its expected
// address still holds a single slash before "api", so the builder has to cope with both.
constexpr std::string_view kApi = "https://api.example.test";

// Every request of the client, with its exact method, address, headers (in order) and body.
TEST(Requests, ExactWireShapes) {
  // One profile id is a number and the other a text, because ids are carried as Json. In the
  // header they become plain 7 and p-1, with no JSON quotes around the text.
  const Json profile = 7;
  const Json textProfile = "p-1";
  // Header spelling differs between rows, for instance X-Oqee-Platform for rights and
  // X-OQEE-platform for quota, and is compared as written, so unifying the names in the client
  // breaks these rows. In the proxy row the whole target address is percent-encoded (":" as %3A,
  // "/" as %2F) to travel as one query value, while the record id "r/9" goes into the delete path
  // with its slash unescaped.
  struct Row {
    const char* what;
    HttpRequest actual;
    HttpRequest expected;
  } rows[] = {
      {"login", loginRequest(kApi),
       HttpRequest("POST", "https://api.example.test/api/v5/user/login",
                   {{"Content-Type", "application/json"}}, R"({"type":"ip"})")},
      {"service plan", servicePlanRequest("https://api.example.test/"),
       HttpRequest("GET", "https://api.example.test/api/v6/service_plan")},
      {"guide through the proxy",
       guideRequest("https://proxy.test", guideOperatorAddress(kApi, Json(612), "1767636000"),
                    textProfile, "tok"),
       HttpRequest("GET",
                   "https://proxy.test/?url=https%3A%2F%2Fapi.example.test%2Fapi%2Fv1%2Fepg%2F"
                   "by_channel%2F612%2F1767636000",
                   {{"X-OQEE-Profile", "p-1"}, {"Authorization", "Bearer tok"}})},
      {"rights", rightsRequest(kApi, "tok"),
       HttpRequest("GET", "https://api.example.test/api/v3/user/rights_proxad",
                   {{"Authorization", "Bearer tok"},
                    {"X-Oqee-Platform", "web"},
                    {"X-Oqee-Customization", "0"}})},
      {"quota", quotaRequest(kApi, profile, "tok"),
       HttpRequest("GET", "https://api.example.test/api/v1/user/npvr/quota",
                   {{"X-OQEE-Profile", "7"},
                    {"X-OQEE-platform", "web"},
                    {"X-OQEE-customization", "0"},
                    {"Authorization", "Bearer tok"}})},
      {"my list", myListRequest(kApi, "tok", profile),
       HttpRequest("GET", "https://api.example.test/api/v1/user/my_list",
                   {{"Authorization", "Bearer tok"},
                    {"X-OQEE-Customization", "0"},
                    {"X-OQEE-Platform", "web"},
                    {"X-OQEE-Profile", "7"}})},
      {"delete", deleteRecordRequest(kApi, Json("r/9"), profile, "tok"),
       HttpRequest("DELETE", "https://api.example.test/api/v4/user/npvr/records/r/9",
                   {{"X-OQEE-Profile", "7"},
                    {"X-OQEE-Platform", "web"},
                    {"X-OQEE-Customization", "0"},
                    {"Authorization", "Bearer tok"}})},
      {"create by broadcast",
       createRecordRequest(kApi, RecordTask{Json(5), Json("d1"), 10, 20, 300, 1200}, Json("rt"),
                           profile, "tok"),
       HttpRequest("POST", "https://api.example.test/api/v4/user/npvr/records",
                   {{"Content-Type", "application/json"},
                    {"X-fbx-rights-token", "rt"},
                    {"Authorization", "Bearer tok"},
                    {"X-OQEE-Customization", "0"},
                    {"X-OQEE-Profile", "7"}},
                   R"({"diffusion_id":"d1","margin_before":300,"margin_after":1200})")},
  };
  // Comparing part by part, with the row's name as message, shows which request broke and whether
  // it was the method, address, headers or body.
  for (const auto& row : rows) {
    EXPECT_EQ(row.actual.method, row.expected.method) << row.what;
    EXPECT_EQ(row.actual.url, row.expected.url) << row.what;
    EXPECT_EQ(row.actual.headers, row.expected.headers) << row.what;
    EXPECT_EQ(row.actual.body, row.expected.body) << row.what;
  }
}

// The broadcast id picks the form of the body. An empty text selects channel plus start and end,
// and the margins 300 and 1200 are dropped. Any usable id, such as the number 42, selects the
// broadcast form, where the times are dropped and margins are written even when they are 0.
TEST(Requests, CreateBodyByTimeRangeHasNoMargins) {
  EXPECT_EQ(createRecordBody(RecordTask{Json("c9"), Json(""), 100, 200, 300, 1200}),
            R"({"channel_id":"c9","start":100,"end":200})");
  EXPECT_EQ(createRecordBody(RecordTask{Json(9), Json(42), 100, 200, 0, 0}),
            R"({"diffusion_id":42,"margin_before":0,"margin_after":0})");
}

// A profile is passed through with its unknown fields intact, here "extra", and gains an "icon"
// built from its "url".
TEST(Login, ProfilesGetTheirIconAndKeepTheirFields) {
  auto a = readLogin(J(R"({"success":true,"result":{"token":"T","profiles":[
      {"id":"a","username":"Léa","url":"https://i/%d/%d.png","extra":[1]},
      {"id":2,"username":"Max","avatar_color":"#fff"}]}})"));
  ASSERT_EQ(a.outcome, Outcome::kOk);
  EXPECT_EQ(a.token, "T");
  ASSERT_EQ(a.profiles.size(), 2u);
  EXPECT_EQ(a.profiles[0]["icon"], "https://i/50/%d.png");  // only the first %d
  EXPECT_EQ(a.profiles[0]["extra"], J("[1]"));
  EXPECT_EQ(a.profiles[1]["id"], 2);  // the number stays a number
  // Max has no "url", yet "icon" is still present as an empty text.
  EXPECT_EQ(a.profiles[1]["icon"], "");
}

// The success flag is judged before the result: anything but the JSON boolean true is a refusal,
// even beside a complete result as in rows two and three. Only after that do a missing token, a
// profiles value that is no list or a profile with a null id make the answer invalid. An empty
// profile list is acceptable.
TEST(Login, OutcomeTable) {
  struct Row {
    const char* answer;
    Outcome outcome;
    const char* why;
  } rows[] = {
      {R"({"success":false,"error":{"code":"not_freebox"}})", Outcome::kRefused, "refusal"},
      {R"({"success":"true","result":{"token":"T","profiles":[]}})", Outcome::kRefused,
       "the text true is not success"},
      {R"({"result":{"token":"T","profiles":[]}})", Outcome::kRefused, "no success"},
      {R"({"success":true,"result":{"profiles":[]}})", Outcome::kInvalid, "no token"},
      {R"({"success":true,"result":{"token":"T","profiles":{}}})", Outcome::kInvalid,
       "profiles not a list"},
      {R"({"success":true,"result":{"token":"T","profiles":[{"id":null}]}})", Outcome::kInvalid,
       "profile without usable id"},
      {R"({"success":true,"result":{"token":"T","profiles":[]}})", Outcome::kOk, "no profile"},
  };
  for (const auto& row : rows) EXPECT_EQ(readLogin(J(row.answer)).outcome, row.outcome) << row.why;
}

// Splices both arguments in as raw JSON text, so a test can also pass a wrong shape such as "3" or
// "{}". The pieces must still parse, or J reports a failure.
Json servicePlan(const std::string& channels, const std::string& lineUp) {
  return J(R"({"success":true,"result":{"channels":)" + channels + R"(,"channel_list":)" + lineUp +
           "}}");
}

// Records follow the order of the line-up, not of the channel list. Of its eight entries four are
// kept: 3 at number 1, 5 at 6, then 1 at 44 and at 45. Dropped are channel 2 and channel 4, whose
// names do not qualify, and both entries numbered 301, whether written as the text "301" or as
// 301.0.
TEST(ServicePlan, AllowListMatchingNumberingAndMissingNames) {
  auto plan = readServicePlan(servicePlan(
      R"([{"id":1,"name":"Comédie+","icon_light":"https://i/c/100"},
          {"id":2,"name":"Piwi+","icon_light":"https://i/p/100"},
          {"id":3,"name":"TF1","icon_light":"https://i/t/100"},
          {"id":4,"name":"tf1","icon_light":"https://i/dup/100"},
          {"id":"5","name":"M6","icon_light":"x"},
          {"id":6,"name":"Unknown"}])",
      R"([{"channel_id":3,"number":1},{"channel_id":2,"number":2},{"channel_id":1,"number":"301"},
          {"channel_id":5,"number":6},{"channel_id":4,"number":7},{"channel_id":1,"number":44},
          {"channel_id":3,"number":301.0},{"channel_id":1,"number":45}])"));
  ASSERT_EQ(plan.outcome, Outcome::kOk);
  ASSERT_EQ(plan.channels.size(), 4u);
  EXPECT_EQ(
      plan.channels[0].toJson(),
      J(R"({"id":3,"name":"TF1","nameLowerCase":"tf1","icon":"https://i/t/148","number":1,"index":0})"));
  // The text "301" is skipped and the next kept entry takes its index.
  EXPECT_EQ(plan.channels[1].id, "5");
  EXPECT_EQ(plan.channels[1].index, 1);
  // The size suffix replaces the last two characters of the address, so ".../100" becomes
  // ".../148". The one-character icon "x" is used up entirely and leaves just "48".
  EXPECT_EQ(plan.channels[1].icon, "48");
  EXPECT_EQ(plan.channels[2].name, "Comédie+");
  EXPECT_EQ(plan.channels[2].number, 44);
  EXPECT_EQ(plan.channels[2].index, 2);
  // A channel listed under two numbers gives two records with the same id.
  EXPECT_EQ(plan.channels[3].id, 1);
  EXPECT_EQ(plan.channels[3].index, 3);
  // Piwi+ (no space) does not match "PIWI +"; the later "tf1" lost to the first TF1.
  EXPECT_EQ(plan.missing.size(), 60u - 3u);
  EXPECT_EQ(plan.missing.front(), "CARTOONITO");
  EXPECT_NE(std::find(plan.missing.begin(), plan.missing.end(), "PIWI +"), plan.missing.end());
}

TEST(ServicePlan, ChannelsKeyedObjectVisitsIndexKeysFirst) {
  // The first channel met with a name takes it: keys "2" and "10" come before "b" and "a".
  auto plan = readServicePlan(servicePlan(
      R"({"b":{"id":"b","name":"ARTE"},"10":{"id":10,"name":"ARTE"},"2":{"id":2,"name":"ARTE"}})",
      R"([{"channel_id":"b","number":7},{"channel_id":10,"number":8},{"channel_id":2,"number":9}])"));
  // Id 2 wins the name ARTE, so the line-up entries for "b" and 10 point at channels that lost it
  // and are dropped. Only the entry numbered 9 remains.
  ASSERT_EQ(plan.channels.size(), 1u);
  EXPECT_EQ(plan.channels[0].id, 2);
}

// Only the containers decide validity. Channels given as 3, or a line-up given as an object, make
// the plan invalid, whereas odd elements inside proper lists, such as null or {}, are passed over
// and the outcome stays kOk.
TEST(ServicePlan, MissingLineAndShapes) {
  EXPECT_EQ(missingChannelsLine({"KTO", "MTV"}), "Missing channels: KTO | MTV");
  EXPECT_EQ(readServicePlan(J(R"({"success":false})")).outcome, Outcome::kRefused);
  EXPECT_EQ(readServicePlan(servicePlan("3", "[]")).outcome, Outcome::kInvalid);
  EXPECT_EQ(readServicePlan(servicePlan("[]", "{}")).outcome, Outcome::kInvalid);
  EXPECT_EQ(readServicePlan(servicePlan("[1,null]", "[2,{}]")).outcome, Outcome::kOk);
}

TEST(Channels, SearchAndStorageRoundTrip) {
  std::vector<Channel> all;
  int i = 0;
  for (auto [name, number] : std::vector<std::pair<std::string, int>>{{"BEIN SPORTS 2", 51},
                                                                      {"France 2", 2},
                                                                      {"France 24", 16},
                                                                      {"TF1", 1},
                                                                      {"TF1 Séries Films", 20},
                                                                      {"TFX", 11},
                                                                      {"Arte", 7},
                                                                      {"M6", 6}}) {
    Channel c;
    c.id = i;
    c.name = name;
    c.nameLowerCase = toLower(name);
    c.number = number;
    // The increment comes last so that id and index get the same value for a channel.
    c.index = i++;
    all.push_back(c);
  }
  auto names = [](const std::vector<Channel>& list) {
    std::string out;
    for (const auto& c : list) out += c.name + ";";
    return out;
  };
  // The search looks at numbers as well as names: "TF1 Séries Films" has no 2 in its name but sits
  // at number 20. Matches keep the order of the input list.
  EXPECT_EQ(names(filterChannels(all, "2")), "BEIN SPORTS 2;France 2;France 24;TF1 Séries Films;");
  EXPECT_EQ(names(filterChannels(all, "TF")), "TF1;TF1 Séries Films;TFX;");
  EXPECT_EQ(names(filterChannels(all, "")), names(all));
  // The capital É has to fold to é for this match, so lower-casing limited to ASCII letters would
  // fail here.
  EXPECT_EQ(names(filterChannels(all, "SÉRIES")), "TF1 Séries Films;");
  auto back = readStoredChannels(channelsToStorage(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
  // Stored data is all or nothing: one incomplete channel rejects the whole list, unlike the guide
  // and recordings readers, which leave out the bad entry.
  EXPECT_FALSE(readStoredChannels(R"([{"id":1}])").has_value());
  EXPECT_FALSE(readStoredChannels("not json").has_value());
}

// Times arrive in epoch seconds and are shown as Paris time: 1767643500 is 21:05, and 1800 seconds
// later is 21:35. The icon follows the same suffix rule as the channels, with 88 in place of 48,
// so "x_100" becomes "x_188". A missing description and an empty picture both end as empty texts.
TEST(Guide, EntriesBecomeProgrammes) {
  auto g = readGuide(J(R"({"success":true,"result":{"entries":[
      {"live":{"id":"d1","title":"Le Journal","description":"Infos","start":1767643500,"end":1767645300},
       "pictures":{"main":"https://p/x_100"}},
      {"live":{"id":77,"title":"Sans image","start":1767645300,"end":1767646800},"pictures":{"main":""}}]}})"));
  ASSERT_EQ(g.kind, GuideAnswer::Kind::kOk);
  ASSERT_EQ(g.programmes.size(), 2u);
  EXPECT_EQ(g.programmes[0].toJson(),
            J(R"({"diffusion_id":"d1","title":"Le Journal","description":"Infos","start":1767643500,
                  "startTime":"21:05","dateFormatted":"lun. 5 janv.","end":1767645300,
                  "endTime":"21:35","icon":"https://p/x_188"})"));
  EXPECT_EQ(g.programmes[1].diffusion_id, 77);
  EXPECT_EQ(g.programmes[1].description, "");
  EXPECT_EQ(g.programmes[1].icon, "");
}

// An alignment answer yields the timestamp after "expecting: ", here 1767636000, an exact multiple
// of 21600 seconds. With nothing there to extract, it falls back to a plain refusal carrying the
// full message. A refusal's text is "msg", or "code" as text if that is empty or absent. The first
// two literals use the delimiter J because their message ends in a parenthesis and a quote, which
// would close a plain raw string early.
TEST(Guide, RefusalsAlignmentAndShapes) {
  struct Row {
    const char* answer;
    GuideAnswer::Kind kind;
    const char* detail;  // alignTo or errorText
  } rows[] = {
      {R"J({"success":false,"error":{"msg":"bad: timestamp should be aligned to 6 hours (expecting: 1767636000)"}})J",
       GuideAnswer::Kind::kAlign, "1767636000"},
      {R"J({"success":false,"error":{"msg":"timestamp should be aligned to 6 hours (expecting: )"}})J",
       GuideAnswer::Kind::kRefused, "timestamp should be aligned to 6 hours (expecting: )"},
      {R"({"success":false,"error":{"msg":"Channel not found","code":"not_found"}})",
       GuideAnswer::Kind::kRefused, "Channel not found"},
      {R"({"success":false,"error":{"msg":"","code":"E42"}})", GuideAnswer::Kind::kRefused, "E42"},
      {R"({"success":false,"error":{"code":500}})", GuideAnswer::Kind::kRefused, "500"},
      {R"({"success":"true","result":{"entries":[]}})", GuideAnswer::Kind::kRefused, ""},
      {R"({"success":true,"result":{}})", GuideAnswer::Kind::kInvalid, ""},
  };
  for (const auto& row : rows) {
    auto g = readGuide(J(row.answer));
    EXPECT_EQ(g.kind, row.kind) << row.answer;
    // The detail column is read from alignTo for alignment rows and from errorText for all others,
    // including the invalid one, where it must be empty.
    EXPECT_EQ(row.kind == GuideAnswer::Kind::kAlign ? g.alignTo : g.errorText, row.detail)
        << row.answer;
  }
}

// An entry that cannot be read is left out with one line saying so; its neighbours stay.
TEST(Guide, KeepsEveryReadableEntry) {
  struct Row {
    const char* entries;
    std::vector<std::string> kept;
    // Number of lines expected in the skipped list, one for each entry left out.
    std::size_t skipped;
  } rows[] = {
      {R"([{"live":{"id":"x","start":"1","end":2}}])", {}, 1},
      {R"([{"live":{"id":"x","start":-5,"end":2}}])", {}, 1},
      {R"([{"live":{"id":"a","start":10,"end":20}},{"notlive":1},{"live":{"id":"c","start":20,"end":30}}])",
       {"a", "c"},
       1},
      {R"([{"live":{"id":null,"start":10,"end":20}},7,"x",{"live":{"id":5,"start":1,"end":2}}])",
       {"5"},
       3},
  };
  for (const auto& row : rows) {
    auto g =
        readGuide(J(std::string(R"({"success":true,"result":{"entries":)") + row.entries + "}}"));
    // The outcome stays kOk even when no entry survives, as in the first two rows, where a text
    // start and a negative start are rejected. A missing title does not disqualify an entry.
    EXPECT_EQ(g.kind, GuideAnswer::Kind::kOk) << row.entries;
    std::vector<std::string> kept;
    // Ids may be numbers or texts, so they are turned into text before comparing; the numeric id 5
    // is expected as "5".
    for (const auto& p : g.programmes) kept.push_back(jsText(p.diffusion_id));
    EXPECT_EQ(kept, row.kept) << row.entries;
    EXPECT_EQ(g.skipped.size(), row.skipped) << row.entries;
  }
}

TEST(Guide, ErrorMessageAndReport) {
  EXPECT_EQ(guideErrorMessage("Oups", "contact@example.test"),
            "Oups\n\n(l'erreur a été envoyée au développeur \u2013 contactez-le via "
            "contact@example.test)");
  // The report is compared as text, so key order counts. The answer's "id" moves to the front, the
  // failing address follows as "uri", and "success" and "error" close the object, although the
  // answer itself began with them.
  auto report = errorReportRequest("https://svc.test/api/velmo", "https://api/epg/1/2",
                                   J(R"({"success":false,"error":{"msg":"x"},"id":9})"));
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.url, "https://svc.test/api/velmo");
  EXPECT_TRUE(report.headers.empty());
  EXPECT_EQ(
      report.body,
      R"({"action":"error_log","data":{"id":9,"uri":"https://api/epg/1/2","success":false,"error":{"msg":"x"}}})");
}

TEST(RecordingService, RightsQuotaAndCreateOutcomes) {
  EXPECT_EQ(readRights(J(R"({"success":true,"result":{"token":"R"}})")), Json("R"));
  EXPECT_FALSE(readRights(J(R"({"success":"true","result":{"token":"R"}})")).has_value());
  auto q = readQuota(J(R"({"success":true,"result":{"current_use":3660,"free":360000}})"));
  ASSERT_TRUE(q.has_value());
  // 3660 seconds is one hour and one minute, with the minutes padded to two digits. The 360000
  // seconds below are exactly 100 hours, and the zero minutes are not shown.
  EXPECT_EQ(q->current, "1h01min");
  EXPECT_EQ(q->totalFree, "100h");
  EXPECT_FALSE(readQuota(J(R"({"success":true,"result":{"current_use":"1"}})")).has_value());

  // The error text is taken from "message", then from "msg" when "message" is empty, and finally
  // from a fixed French sentence when the error object holds neither. Without an error object a
  // failed answer counts as invalid, not refused.
  struct Row {
    const char* answer;
    CreateOutcome::Kind kind;
    const char* error;
  } rows[] = {
      {R"({"success":true})", CreateOutcome::Kind::kDone, ""},
      {R"({"success":"true","error":{"message":"non"}})", CreateOutcome::Kind::kRefused, "non"},
      {R"({"success":false,"error":{"message":"","msg":"quota"}})", CreateOutcome::Kind::kRefused,
       "quota"},
      {R"({"success":false,"error":{}})", CreateOutcome::Kind::kRefused,
       "L'enregistrement a été refusé par Free TV (OQEE)."},
      {R"({"success":false})", CreateOutcome::Kind::kInvalid, ""},
  };
  for (const auto& row : rows) {
    auto o = readCreateRecord(J(row.answer));
    EXPECT_EQ(o.kind, row.kind) << row.answer;
    EXPECT_EQ(o.error, row.error) << row.answer;
  }
}

// Recordings from both known groups are merged and sorted by start, earliest first; the group
// "other" and the "ad" entry add nothing. The sort has to be stable, since "titled" and 7 start at
// the same second.
TEST(RecordingService, MyListMappingSortAndTexts) {
  // 2026-01-05 21:05 Paris is 1767643500.
  auto list = readMyList(J(R"({"success":true,"result":[
      {"key":"records_incoming","records":[
        {"type":"record","record":{"id":"late","start_time":1767650000,"duration":89,"margin_before":0,"margin_after":0,"channel_id":3},"pictures":{}},
        {"type":"record","record":{"id":"titled","start_time":1767643500,"duration":3600,"margin_before":300,"margin_after":600,"channel_id":3},
         "live":{"title":"Film"},"pictures":{"main":"https://p/a_100"}}]},
      {"key":"other","records":[{"type":"record","record":{"id":"skip"}}]},
      {"key":"records_old","records":[
        {"type":"ad"},
        {"type":"record","record":{"id":7,"start_time":1767643500,"duration":3600,"margin_before":300,"margin_after":600,"channel_id":99}},
        {"type":"record","record":{"id":8,"start_time":1767650000,"duration":90,"margin_before":0,"margin_after":0,"channel_id":"3"}}]}]})"),
                         {{"3", "https://c/3_48"}});
  ASSERT_EQ(list.outcome, Outcome::kOk);
  ASSERT_EQ(list.records.size(), 4u);
  // Equal starts keep their order: "titled" (read first) before 7.
  EXPECT_EQ(list.records[0].toJson(),
            J(R"J({"id":"titled","startDate":1767643500000,"icon":"https://p/a_144","name":"Film",
                  "details":"Le lun. 5 janv. 2026 à 21:05 (75 min.)","status":"pending"})J"));
  // With no title, the date moves into the name and the details keep only the length. There is no
  // picture and channel 99 is not in the icon map, so "icon" is absent from the JSON instead of
  // empty.
  EXPECT_EQ(list.records[1].toJson(),
            J(R"({"id":7,"startDate":1767643500000,"name":"Programme du lun. 5 janv. 2026 à 21:05",
                  "details":"Durée : 75 min.","status":"available"})"));
  EXPECT_EQ(list.records[2].id, "late");
  EXPECT_EQ(list.records[2].details, "Durée : 1 min.");  // 89 s
  EXPECT_EQ(list.records[2].icon, "https://c/3_48");     // the channel's icon
  EXPECT_EQ(list.records[3].details, "Durée : 2 min.");  // 90 s rounds up
  EXPECT_EQ(list.records[3].icon, "https://c/3_48");     // id "3" and 3 are one key

  EXPECT_EQ(readMyList(J(R"({"success":false})"), {}).outcome, Outcome::kRefused);
  EXPECT_EQ(readMyList(J(R"({"success":true,"result":{}})"), {}).outcome, Outcome::kInvalid);
  // One odd recording is left out with a line; the list keeps the others.
  MyList odd = readMyList(J(R"({"success":true,"result":[{"key":"records_old","records":[
      {"type":"record","record":{"id":1,"start_time":"x","duration":1,"margin_before":0,"margin_after":0}},
      {"type":"record","record":{"id":2,"start_time":1767643500,"duration":60,"margin_before":null,"margin_after":0}},
      {"type":"record","record":{"id":3,"start_time":1767643500,"duration":60,"margin_before":0,"margin_after":0}}]},
      {"key":"records_incoming","records":"none"}]})"),
                          {});
  EXPECT_EQ(odd.outcome, Outcome::kOk);
  ASSERT_EQ(odd.records.size(), 1u);
  EXPECT_EQ(odd.records[0].id, 3);
  // Two of the three lines come from recordings, one with a text start and one with a null margin.
  // The third stands for the whole incoming group, whose "records" is not a list.
  EXPECT_EQ(odd.skipped.size(), 3u);
}

}  // namespace
}  // namespace velmo::oqee
