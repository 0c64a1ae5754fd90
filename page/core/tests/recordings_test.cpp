// The recording service operations: the user's recordings, their deletion, the quota and the
// rights token.
#include <gtest/gtest.h>

#include "fake_ports.h"

namespace velmo::core::test {
namespace {

// Tests the requests made for the user's existing recordings and for the permission to create new
// ones. The list tests load recordings, tick some and delete them one by one, after which the list
// is read again. The service tests first build a small plan, then vary the quota and rights
// answers to see which dialog opens and whether a creation is sent. The last test feeds malformed
// bodies to the start-up, guide and list requests and checks that the loading flags are cleared.
HttpRequest deleteReq(std::string_view id) {
  return HttpRequest("DELETE", "https://api.oqee.test/api/v4/user/npvr/records/" + std::string(id),
                     {{"X-OQEE-Profile", "p1"},
                      {"X-OQEE-Platform", "web"},
                      {"X-OQEE-Customization", "0"},
                      {"Authorization", "Bearer TOKEN"}});
}

// Builds a list answer with one record for each id, in the order given. An empty list of ids gives
// a valid answer with no records.
std::string myList(std::initializer_list<std::string> ids) {
  std::string items;
  std::int64_t start = 1767643500;
  // Each start time is one second after the previous one, so the records differ by more than their
  // id while keeping the order given.
  for (const auto& id : ids) {
    if (!items.empty()) items += ",";
    items += R"({"type":"record","record":{"id":")" + id + R"(","start_time":)" +
             std::to_string(start++) +
             R"(,"duration":3600,"margin_before":300,"margin_after":600,"channel_id":7}})";
  }
  return R"({"success":true,"result":[{"key":"records_available","records":[)" + items + "]}]}";
}

// Keeps the order of the snapshot, so a comparison with its result also checks the order shown.
std::vector<std::string> recordIds(const Json& snap) {
  std::vector<std::string> out;
  for (const auto& r : snap["oqee"]["records"]) out.push_back(r["id"].get<std::string>());
  return out;
}

TEST(MyRecordings, ListedFromTheMenu) {
  Harness h;
  h.startLoggedIn();
  // The menu is opened first so that the check on menuOpen proves that the command closes it.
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
  // The two rounds stand for no answer at all and for an answer that claims success but whose
  // result is text instead of a list. Both must clear the loading flag and open the error dialog.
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

// The ticks 3, 2, 1, then 2 again leave 3 and 1, so r3 is deleted before r1. The order comes from
// the ticks and not from the place in the list.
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
  // An empty body also counts as an answer: only a request that fails outright stops the run.
  h.answer(deleteReq("r1"), "");
  EXPECT_EQ(h.snap()["modals"]["spinner"]["show"], false);
  EXPECT_EQ(h.snap()["selectedRecordsIndex"], Json::array());
  // The list is asked for again once the last deletion is answered. r3 is still in it because its
  // deletion was refused, which is the only way the user learns of it.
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
  h.app.command("openModal", R"({"name":"remove_records"})");
  h.app.command("removeRecords", "{}");
  // The first of two deletions gets no answer, so the one for r1 must never be sent. The empty
  // pending list at the end of the test proves it.
  h.fail(deleteReq("r0"));
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["spinner"]["show"], false);
  EXPECT_EQ(s["modals"]["error"]["show"], true);
  // The list is read again even though the run stopped early, and it loads while the error dialog
  // is open.
  h.answer(myListReq(), myList({"r0", "r1"}));  // the list shows what remains
  EXPECT_TRUE(h.ports.pending.empty());
}

// A one-off booking of tomorrow's 20:00 programme, up to the quota request.
void planUpToQuota(Harness& h) {
  h.startLoggedIn();
  h.choose(0, "2026-01-06", "19:00 \u2013 01:00");
  // 1767722400 is 19:00 in Paris on 6 January, the start of the chosen slot and not of the
  // programme, which begins at 20:00.
  h.answer(guideReq("1", 1767722400), guideOk({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}));
  h.app.command("selectProgramme", R"({"diffusion_id":"a"})");
  h.app.command("openMarges", "{}");
  h.app.command("confirmMarges", "{}");
  h.answerSearches();
}

// An answer that is valid JSON opens the quota dialog even if it is a refusal or its figures have
// the wrong type; the text then stays empty. A body that is not JSON, or no answer, opens the
// error dialog instead. Exactly one of the two opens in each row, and 5400 seconds are shown as
// 1h30min.
TEST(RecordingService, QuotaKeepsItsTextsUnlessAnswered) {
  struct Row {
    const char* answer;  // nullptr: no answer at all
    bool dialog;         // the quota dialog opens
    const char* current;
  } rows[] = {
      {R"({"success":true,"result":{"current_use":5400,"free":360000}})", true, "1h30min"},
      {R"({"success":false})", true, ""},
      {R"({"success":true,"result":{"current_use":"x"}})", true, ""},
      {"not json", false, ""},
      {nullptr, false, ""},
  };
  for (const auto& row : rows) {
    Harness h;
    planUpToQuota(h);
    if (row.answer)
      h.answer(quotaReq(), row.answer);
    else
      h.fail(quotaReq());
    Json s = h.snap();
    const char* label = row.answer ? row.answer : "no answer";
    EXPECT_EQ(s["modals"]["quota"]["show"], row.dialog) << label;
    EXPECT_EQ(s["modals"]["error"]["show"], !row.dialog) << label;
    EXPECT_EQ(s["modals"]["spinner"]["show"], false) << label;
    EXPECT_EQ(s["oqee"]["quota"]["current"], row.current) << label;
  }
}

// The flag must be the boolean true: the text "true" is refused even with a token beside it. An
// unreadable body and a failed request end the same way.
TEST(RecordingService, RightsTokenOnlyWhenSuccessIsExactlyTrue) {
  struct Row {
    const char* answer;
    bool network;
    bool created;  // the creation goes out with the token
  } rows[] = {
      {R"({"success":true,"result":{"token":"RT"}})", false, true},
      {R"({"success":"true","result":{"token":"RT"}})", false, false},
      {"oops", false, false},
      {"", true, false},
  };
  for (const auto& row : rows) {
    Harness h;
    planUpToQuota(h);
    h.answer(quotaReq(), quotaOk());
    h.app.command("acceptQuota", "{}");
    if (row.network)
      h.fail(rightsReq());
    else
      h.answer(rightsReq(), row.answer);
    // A creation is sent only after its pause, so the timers must fire before the pending list is
    // read. In the refused rows this also shows that no creation was waiting behind a timer.
    h.fireTimers();
    Json s = h.snap();
    ASSERT_EQ(s["enregistrementsToDo"].size(), 1u);
    if (row.created) {
      // With the token, the one request left is the creation, and the token travels in its second
      // header.
      ASSERT_EQ(h.ports.pending.size(), 1u) << row.answer;
      EXPECT_EQ(h.ports.pending.front().request.headers[1], HttpHeader("X-fbx-rights-token", "RT"));
    } else {
      EXPECT_TRUE(h.ports.pending.empty()) << row.answer;
      EXPECT_EQ(s["enregistrementsToDo"][0]["error"],
                "Erreur de la récupération des droits proxad.")
          << row.answer;
    }
    // The rights and access tokens never reach the views.
    EXPECT_EQ(h.app.snapshotJson().find("RT"), std::string::npos);
    // Both searches cover the whole snapshot text. The first looks for two capital letters only,
    // so a fixture text such as ARTE in capitals would make it fail without any leak.
    EXPECT_EQ(h.app.snapshotJson().find("TOKEN"), std::string::npos);
  }
}

// Whatever the operator answers, nothing crashes and no load stays on screen for ever.
TEST(BadAnswers, NoAnswerCrashesOrLeavesALoadingState) {
  // The bodies go from empty or unreadable text, through JSON of the wrong type, to success
  // answers whose inner fields are missing or of the wrong kind.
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
  // Each body is tried twice: once on the start-up itself, and once after a good start-up, since
  // otherwise the guide and the recordings list might not be reached.
  for (const char* body : bodies) {
    Harness start;
    start.app.start();
    start.answerNext(body);
    start.answerNext(body);
    EXPECT_EQ(start.snap()["loading"]["programmes"], false) << body;
    // The rest with a good start-up.
    Harness h;
    h.startLoggedIn();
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
