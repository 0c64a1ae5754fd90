// The recording service operations: the user's recordings, their deletion, the quota and the
// rights token.
#include <gtest/gtest.h>

#include "fake_ports.h"

namespace velmo::core::test {
namespace {

HttpRequest myListReq() {
  return HttpRequest("GET", "https://api.oqee.test/api/v1/user/my_list",
                     {{"Authorization", "Bearer TOKEN"},
                      {"X-OQEE-Customization", "0"},
                      {"X-OQEE-Platform", "web"},
                      {"X-OQEE-Profile", "p1"}});
}

HttpRequest deleteReq(std::string_view id) {
  return HttpRequest("DELETE", "https://api.oqee.test/api/v4/user/npvr/records/" + std::string(id),
                     {{"X-OQEE-Profile", "p1"},
                      {"X-OQEE-Platform", "web"},
                      {"X-OQEE-Customization", "0"},
                      {"Authorization", "Bearer TOKEN"}});
}

std::string myList(std::initializer_list<std::string> ids) {
  std::string items;
  std::int64_t start = 1767643500;
  for (const auto& id : ids) {
    if (!items.empty()) items += ",";
    items += R"({"type":"record","record":{"id":")" + id + R"(","start_time":)" +
             std::to_string(start++) +
             R"(,"duration":3600,"margin_before":300,"margin_after":600,"channel_id":7}})";
  }
  return R"({"success":true,"result":[{"key":"records_available","records":[)" + items + "]}]}";
}

std::vector<std::string> recordIds(const Json& snap) {
  std::vector<std::string> out;
  for (const auto& r : snap["oqee"]["records"]) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(MyRecordings, ListedFromTheMenu) {
  Harness h;
  h.startLoggedIn();
  h.app.command("toggleMenu", "{}");
  h.app.command("menuRecordings", "{}");
  Json s = h.snap();
  EXPECT_EQ(s["showRecordings"], true);
  EXPECT_EQ(s["loading"]["oqeeRecords"], true);
  EXPECT_EQ(s["menuOpen"], false);
  h.answer(myListReq(), myList({"r1", "r2"}));
  s = h.snap();
  EXPECT_EQ(s["loading"]["oqeeRecords"], false);
  EXPECT_EQ(recordIds(s), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(s["oqee"]["records"][0]["icon"], "https://img/arte_148");  // the channel's picture
  EXPECT_EQ(h.ports.scrolls, std::vector<std::string>{"mes_enregistrements"});
}

TEST(MyRecordings, UnreadableListEndsLoadingWithTheError) {
  for (bool network : {true, false}) {
    Harness h;
    h.startLoggedIn();
    h.app.command("getOQEERecords", "{}");
    if (network)
      h.fail(myListReq());
    else
      h.answer(myListReq(), R"({"success":true,"result":"x"})");
    Json s = h.snap();
    EXPECT_EQ(s["loading"]["oqeeRecords"], false);
    EXPECT_EQ(s["oqee"]["records"].size(), 0u);
    EXPECT_EQ(s["modals"]["error"]["show"], true);
  }
  Harness h;  // a refusal is an empty list and no dialog
  h.startLoggedIn();
  h.app.command("getOQEERecords", "{}");
  h.answer(myListReq(), R"({"success":false})");
  EXPECT_EQ(h.snap()["modals"]["error"]["show"], false);
  EXPECT_EQ(h.snap()["showRecordings"], true);
}

TEST(MyRecordings, DeletesTheTickedOnesInTickOrderOneAfterAnother) {
  Harness h;
  h.startLoggedIn();
  h.app.command("getOQEERecords", "{}");
  h.answer(myListReq(), myList({"r0", "r1", "r2", "r3"}));
  h.app.command("toggleSelectedRecord", R"({"index":3})");
  h.app.command("toggleSelectedRecord", R"({"index":2})");
  h.app.command("toggleSelectedRecord", R"({"index":1})");
  h.app.command("toggleSelectedRecord", R"({"index":2})");  // unticked again
  EXPECT_EQ(h.snap()["selectedRecordsIndex"], Json::array({3, 1}));
  h.app.command("openModal", R"({"name":"remove_records"})");
  h.app.command("removeRecords", "{}");
  EXPECT_EQ(h.snap()["modals"]["remove_records"]["show"], false);
  EXPECT_EQ(h.snap()["modals"]["spinner"]["show"], true);
  ASSERT_EQ(h.ports.pending.size(), 1u);              // the next waits for this answer
  h.answer(deleteReq("r3"), R"({"success":false})");  // refusals are not read
  h.answer(deleteReq("r1"), "");
  EXPECT_EQ(h.snap()["modals"]["spinner"]["show"], false);
  EXPECT_EQ(h.snap()["selectedRecordsIndex"], Json::array());
  h.answer(myListReq(), myList({"r0", "r2", "r3"}));
  EXPECT_EQ(recordIds(h.snap()), (std::vector<std::string>{"r0", "r2", "r3"}));
}

TEST(MyRecordings, ADeletionWithoutAnswerStopsTheRunAndSaysSo) {
  Harness h;
  h.startLoggedIn();
  h.app.command("getOQEERecords", "{}");
  h.answer(myListReq(), myList({"r0", "r1"}));
  h.app.command("toggleSelectedRecord", R"({"index":0})");
  h.app.command("toggleSelectedRecord", R"({"index":1})");
  h.app.command("removeRecords", "{}");
  h.fail(deleteReq("r0"));
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["spinner"]["show"], false);
  EXPECT_EQ(s["modals"]["error"]["show"], true);
  h.answer(myListReq(), myList({"r0", "r1"}));  // the list shows what remains
  EXPECT_TRUE(h.ports.pending.empty());
}

// Drives the operations that later steps of the workflow await.
struct Driver {
  explicit Driver(App::Impl& app) : impl(app) {}
  coro::Scheduler& scheduler() { return impl.scheduler(); }
  Detached quota() {
    quotaOk = co_await impl.getQuota();
    ++finished;
  }
  Detached rights() {
    rightsToken = co_await impl.getRightsProxad();
    ++finished;
  }
  App::Impl& impl;
  bool quotaOk = false;
  std::optional<Json> rightsToken;
  int finished = 0;
};

TEST(RecordingService, QuotaKeepsItsTextsUnlessAnswered) {
  const HttpRequest quotaReq("GET", "https://api.oqee.test/api/v1/user/npvr/quota",
                             {{"X-OQEE-Profile", "p1"},
                              {"X-OQEE-platform", "web"},
                              {"X-OQEE-customization", "0"},
                              {"Authorization", "Bearer TOKEN"}});
  Harness h;
  h.startLoggedIn();
  Driver d(h.app);
  d.quota();
  h.app.command("an event", "{}");
  h.answer(quotaReq, R"({"success":true,"result":{"current_use":5400,"free":360000}})");
  EXPECT_TRUE(d.quotaOk);
  EXPECT_EQ(h.snap()["oqee"]["quota"],
            Json::object({{"current", "1h30min"}, {"totalFree", "100h"}}));
  d.quota();
  h.app.command("an event", "{}");
  h.answer(quotaReq, R"({"success":false})");
  EXPECT_TRUE(d.quotaOk);
  EXPECT_EQ(h.snap()["oqee"]["quota"]["current"], "1h30min");
  d.quota();
  h.app.command("an event", "{}");
  h.fail(quotaReq);
  EXPECT_FALSE(d.quotaOk);
  EXPECT_EQ(h.snap()["modals"]["error"]["show"], true);
  EXPECT_EQ(d.finished, 3);
}

TEST(RecordingService, RightsTokenOnlyWhenSuccessIsExactlyTrue) {
  const HttpRequest rightsReq("GET", "https://api.oqee.test/api/v3/user/rights_proxad",
                              {{"Authorization", "Bearer TOKEN"},
                               {"X-Oqee-Platform", "web"},
                               {"X-Oqee-Customization", "0"}});
  struct Row {
    const char* answer;
    bool network;
    Json expected;
  } rows[] = {
      {R"({"success":true,"result":{"token":"RT"}})", false, "RT"},
      {R"({"success":"true","result":{"token":"RT"}})", false, false},
      {"oops", false, false},
      {"", true, false},
  };
  for (const auto& row : rows) {
    Harness h;
    h.startLoggedIn();
    Driver d(h.app);
    d.rights();
    h.app.command("an event", "{}");
    if (row.network)
      h.fail(rightsReq);
    else
      h.answer(rightsReq, row.answer);
    EXPECT_EQ(d.finished, 1);
    EXPECT_EQ(d.rightsToken.has_value(), row.expected.is_string()) << row.answer;
    EXPECT_EQ(h.app.state.oqee.rights_proxad, row.expected) << row.answer;
    // The rights token never reaches the views.
    EXPECT_EQ(h.app.snapshotJson().find("RT"), std::string::npos);
    EXPECT_EQ(h.app.snapshotJson().find("TOKEN"), std::string::npos);
  }
}

// Whatever the operator answers, nothing crashes and no load stays on screen for ever.
TEST(BadAnswers, NoAnswerCrashesOrLeavesALoadingState) {
  const char* bodies[] = {
      "",
      "null",
      "[]",
      "\"x\"",
      "{}",
      R"({"success":true})",
      R"({"success":true,"result":null})",
      R"({"success":true,"result":[1,"a",null]})",
      R"({"success":true,"result":{"entries":[{"live":[]}],"channels":{"1":{}},"channel_list":[{}],"token":[],"profiles":[7]}})",
      "\xff\xfe\xfd",
      R"({"success":false,"error":"text"})",
      R"({"success":false,"error":{"msg":{"x":1},"code":[]}})"};
  for (const char* body : bodies) {
    Harness h;
    h.app.start();
    h.answerNext(body);
    h.answerNext(body);
    h.app.state.oqee.profiles = {Json::object({{"id", 1}})};
    h.app.state.oqee.channels = {*Channel::fromJson(*oqee::parseJson(
        R"({"id":1,"name":"TF1","nameLowerCase":"tf1","icon":"i","number":1,"index":0})"))};
    h.app.state.selectedProfileIndex = 0;
    h.choose(0, "2026-01-06", "19:00 \u2013 01:00");
    h.answerNext(body);
    h.app.command("getOQEERecords", "{}");
    h.answerNext(body);
    while (!h.ports.pending.empty()) h.answerNext(body);
    Json s = h.snap();
    EXPECT_EQ(s["loading"]["programmes"], false) << body;
    EXPECT_EQ(s["loading"]["oqeeRecords"], false) << body;
  }
}

}  // namespace
}  // namespace velmo::core::test
