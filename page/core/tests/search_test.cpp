// Later broadcasts from the programme-search service, the recurring-programme plan built from
// them, renewal reminders with the companion service, and the renew link.
#include <gtest/gtest.h>

#include "fake_ports.h"
#include "velmo/js/text.h"

namespace velmo::core::test {
namespace {

// Follows a programme title from the search service to three uses: a plan of later broadcasts, an
// e-mail reminder, and a link that chooses the next broadcast again. The helpers build the search
// requests and answers, in which times are milliseconds, while the guide and the plan use seconds.
// Most tests start from the same journal of 6 January, 20:05 to 21:40, whose search must be
// answered before the plan or the reminder goes on. The link tests instead set the page's address
// before the start, because it is read then. The constant is 19:00 in Paris on 8 January, the
// start of the slot that holds the later broadcast.
constexpr std::int64_t k0108At19 = 1767895200;

// The values are put into the address as they are, so callers must pass them already
// percent-encoded: a space as %20 and the colon of a time as %3A.
HttpRequest searchReq(const std::string& channel, const std::string& title,
                      const std::string& after, const std::string& before) {
  return HttpRequest("GET", "https://search.test/api/?channel=" + channel +
                                "&searchType=same&search=" + title + "&after=" + after +
                                "&before=" + before);
}

// The formatted and the numeric times are independent arguments and nothing here checks that they
// agree. 1767726300000 milliseconds is 20:05 on 6 January.
std::string found(const char* start, const char* end, std::int64_t startMs, std::int64_t endMs,
                  const char* title = "Le Journal") {
  return std::string(R"({"startFormatted":")") + start + R"(","endFormatted":")" + end +
         R"(","title":")" + title + R"(","startTimestamp":)" + std::to_string(startMs) +
         R"(,"endTimestamp":)" + std::to_string(endMs) + "}";
}

// The guide argument is the inside of the array, with entries joined by commas by the caller. The
// limit is sent as text here, while one row of the link failures sends it as a number, so both
// forms are covered. The default is midnight at the start of 20 January.
std::string searchOk(const std::string& guide, const char* until = "1768863600000") {
  return R"({"success":true,"guide":[)" + guide + R"(],"untilTimestamp":")" + until + R"("})";
}

// Leaves the journal chosen with the recurring-programme type set, and one search waiting for its
// answer. The title has an episode suffix, S2E14, which the searches must drop.
void chooseJournal(Harness& h) {
  h.startLoggedIn();
  h.choose(0, "2026-01-06", kNight);
  Json live = Json::object(
      {{"id", "j"}, {"title", "Le Journal - S2E14"}, {"start", 1767726300}, {"end", 1767732000}});
  h.answer(guideReq("1", k0106At19),
           js::dumpJson(Json::object(
               {{"success", true},
                {"result",
                 Json::object({{"entries", Json::array({Json::object({{"live", live}})})}})}})));
  h.app.command("selectProgramme", R"({"diffusion_id":"j"})");
  h.app.command("showTypeEnregistrement", "{}");
  h.app.command("setTypeEnregistrement", R"({"type":"programme"})");
}

// Goes through the whole path: a narrow search, a wider one, the grouping by day, a tick, then a
// plan that looks the ticked broadcast up in the guide.
TEST(SimilarPrograms, WidensOnceThenGroupsLaterBroadcastsByDay) {
  Harness h;
  chooseJournal(h);
  EXPECT_EQ(h.snap()["loading"]["searchSame"], true);
  // Only the chosen day: one wider search by whole hours, without the episode suffix.
  h.answer(searchReq("TF1", "Le%20Journal", "20%3A05", "21%3A40"),
           searchOk(found("2026-01-06 20:05", "2026-01-06 21:40", 1767726300000, 1767732000000)));
  // 20:05 and 21:40 are cut to the hours 20 and 21. The answer holds the chosen broadcast, the 8th
  // twice, the 9th, and an entry whose start is a number instead of text, which must be skipped.
  h.answer(
      searchReq("TF1", "Le%20Journal", "20", "21"),
      searchOk(found("2026-01-06 20:05", "2026-01-06 21:40", 1767726300000, 1767732000000) + "," +
               found("2026-01-08 20:05", "2026-01-08 21:40", 1767899100000, 1767904800000) + "," +
               found("2026-01-08 20:05", "2026-01-08 21:40", 1767899100000, 1767904800000) + "," +
               found("2026-01-09 20:05", "2026-01-09 21:40", 1767985500000, 1767991200000) +
               R"(,{"startFormatted":7})"));
  Json s = h.snap();
  EXPECT_EQ(s["loading"]["searchSame"], false);
  // Two days remain, the 8th and the 9th: the chosen broadcast is not offered as a later one of
  // itself.
  ASSERT_EQ(s["similarPrograms"].size(), 2u);
  const Json& thursday = s["similarPrograms"]["jeudi 8 janvier 2026"];
  ASSERT_EQ(thursday["horaires"].size(), 1u);  // the duplicate is added once
  // The times are converted from milliseconds to seconds, so 1767899100000 becomes 1767899100, the
  // unit that the guide uses.
  EXPECT_EQ(thursday["horaires"][0], Json::object({{"date", "2026-01-08"},
                                                   {"start", 1767899100},
                                                   {"end", 1767904800},
                                                   {"startTimeFormatted", "20:05"},
                                                   {"endTimeFormatted", "21:40"},
                                                   {"title", "Le Journal"},
                                                   {"selected", false}}));
  EXPECT_EQ(s["endAvailabilityProgram"], "mardi 20 janvier 2026 à 00:00");

  // A day is addressed by its formatted French date, which is the key of the group, and the
  // broadcast by its index within that day.
  h.app.command("setSimilarProgram", R"({"day":"jeudi 8 janvier 2026","index":0,"selected":true})");
  EXPECT_EQ(h.snap()["similarPrograms"]["jeudi 8 janvier 2026"]["selected"], true);

  // The plan: the chosen programme (group 0) and the ticked one found in its window (group 1).
  h.app.command("beforeProgrammer", "{}");
  // The search result has no guide id, so the plan first loads the guide of the ticked day. The
  // spinner message lasts until that answer.
  EXPECT_EQ(h.snap()["modals"]["spinner"]["message"], "Recherche des occurrences OQEE\u2026");
  Json live = Json::object(
      {{"id", "j8"}, {"title", "Le Journal"}, {"start", 1767899100}, {"end", 1767904800}});
  // This one runs from 19:00 to 20:05 and ends at the second the journal starts. It has another
  // title too, and must not enter the plan.
  Json other =
      Json::object({{"id", "x"}, {"title", "Autre"}, {"start", 1767895200}, {"end", 1767899100}});
  h.answer(guideReq("1", k0108At19),
           js::dumpJson(Json::object(
               {{"success", true},
                {"result",
                 Json::object({{"entries", Json::array({Json::object({{"live", other}}),
                                                        Json::object({{"live", live}})})}})}})));
  s = h.snap();
  EXPECT_EQ(s["modals"]["spinner"]["message"], "");
  ASSERT_EQ(s["enregistrementsToDo"].size(), 2u);
  EXPECT_EQ(s["enregistrementsToDo"][1]["group_id"], 1);
  EXPECT_EQ(s["enregistrementsToDo"][1]["diffusion_id"], "j8");
  // The ticked broadcast is alone in its group, so it is both first and last there and gets both
  // margins: 300 seconds before and 1200 after.
  EXPECT_EQ(s["enregistrementsToDo"][1]["marge_before"], 300);
  EXPECT_EQ(s["enregistrementsToDo"][1]["marge_after"], 1200);
  EXPECT_EQ(s["enregistrementsToDo"][1]["occurrence"], "jeudi 8 janvier 2026 (20:05)");
  EXPECT_EQ(h.ports.pending.size(), 1u);  // the quota
}

// With no answer to the first search the wider one is not tried: the loading flag falls at once.
TEST(SimilarPrograms, AnUnansweredSearchEndsItsLoadingState) {
  Harness h;
  chooseJournal(h);
  h.fail(searchReq("TF1", "Le%20Journal", "20%3A05", "21%3A40"));
  EXPECT_EQ(h.snap()["loading"]["searchSame"], false);
  // Told in the details card, not in a dialog over the page.
  EXPECT_EQ(h.snap()["modals"]["error"]["show"], false);
  EXPECT_EQ(h.snap()["searchUnreachable"], true);
}

// Brings the page to a planned recording with an address and a reminder day entered, so that each
// test starts at notifyMe.
class Reminder : public ::testing::Test {
 protected:
  void SetUp() override {
    chooseJournal(h);
    // A refused search leaves no later broadcast to tick, so the plan holds only the chosen
    // programme.
    h.answerNext(R"({"success":false})");  // the search finds nothing
    // The plan of the chosen programme alone.
    h.app.command("beforeProgrammer", "{}");
    h.answer(myListReq(), myListEmpty());
    h.answer(quotaReq(), quotaOk());
    h.app.command("setEmail", R"({"email":"lea@example.test"})");
    h.app.command("setNotificationDate", R"({"date":"2026-01-06"})");
  }
  // The expected body is compared as text, so key order matters. It carries the title without its
  // episode suffix and the hours 20 and 21, the same terms as the wider search, and only the code
  // varies.
  static HttpRequest reminderReq(const std::string& code) {
    return HttpRequest(
        "POST", "https://velmo.test/api/velmo", {{"Content-Type", "application/json"}},
        R"({"action":"reminder","email":"lea@example.test","code":")" + code +
            R"(","date":"2026-01-06","records":{"startDate":"2026-01-06","channel":"TF1","profile":"p1","program":{"title":"Le Journal","before":"21","after":"20"}}})");
  }
  Harness h;
};

// Covers a first reminder, from the address check to the stored code, then a second one that skips
// the check.
TEST_F(Reminder, VerifiesTheAddressThenRegistersAndRemembersIt) {
  h.app.command("notifyMe", "{}");
  // The code dialog opens before the check is answered. The answer sent next is not even JSON, and
  // the dialog must still accept a code after it.
  EXPECT_EQ(h.snap()["modals"]["check_email"]["show"], true);
  h.answer(
      HttpRequest("POST", "https://velmo.test/api/velmo", {{"Content-Type", "application/json"}},
                  R"({"action":"check_email","email":"lea@example.test"})"),
      "ignored");
  // Codes are typed in lower case here and sent in capitals: wrng goes out as WRNG, and a1d4 is
  // both sent and stored as A1D4.
  h.app.command("setCode", R"({"code":"wrng"})");
  h.app.command("validateCode", "{}");
  EXPECT_EQ(h.snap()["modals"]["spinner"]["show"], true);
  h.answer(reminderReq("WRNG"),
           R"({"success":false,"error":{"code":"incorrect_code","message":"Code incorrect"}})");
  Json s = h.snap();
  // A wrong code empties the field and shows the code dialog again, so the user can retry. This
  // error code alone is handled that way here; the later missing_parameters goes to the error
  // dialog.
  EXPECT_EQ(s["code"], "");
  EXPECT_EQ(s["modals"]["check_email"]["show"], true);
  EXPECT_EQ(s["modals"]["error"]["show"], false);
  h.app.command("setCode", R"({"code":"a1d4"})");
  h.app.command("validateCode", "{}");
  h.answer(reminderReq("A1D4"), R"({"success":true})");
  s = h.snap();
  EXPECT_EQ(s["modals"]["success_reminder"]["show"], true);
  // The address and the code are stored only as a pair that the service has accepted; the refused
  // code came first and is not the one kept.
  EXPECT_EQ(h.ports.storage["velmo_email"], "lea@example.test");
  EXPECT_EQ(h.ports.storage["velmo_code"], "A1D4");
  // With both remembered, the next one goes straight to the service.
  h.app.command("notifyMe", "{}");
  // No address check comes before this request, because both values are remembered. A refusal at
  // this stage shows the service's own message.
  h.answer(
      reminderReq("A1D4"),
      R"({"success":false,"error":{"code":"missing_parameters","message":"Paramètres manquants"}})");
  EXPECT_EQ(h.snap()["modals"]["error"]["message"], "Paramètres manquants");
}

// A readable refusal of the check means that no code is to be expected, so the dialog that was
// already open is closed and the service's message shown.
TEST_F(Reminder, AnAddressHeldBackByTheServiceIsToldInsteadOfAwaitingACode) {
  h.app.command("notifyMe", "{}");
  h.answer(
      HttpRequest("POST", "https://velmo.test/api/velmo", {{"Content-Type", "application/json"}},
                  R"({"action":"check_email","email":"lea@example.test"})"),
      R"({"success":false,"error":{"code":"too_many_requests","message":"Trop de demandes"}})");
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["check_email"]["show"], false);
  EXPECT_EQ(s["modals"]["error"]["show"], true);
  EXPECT_EQ(s["modals"]["error"]["message"], "Trop de demandes");
}

// With no answer nobody knows whether a code was sent, so the dialog stays open and no error
// covers it.
TEST_F(Reminder, AnUnreadableCheckAnswerLeavesTheCodeDialogOpen) {
  h.app.command("notifyMe", "{}");
  h.fail(HttpRequest("POST", "https://velmo.test/api/velmo", {{"Content-Type", "application/json"}},
                     R"({"action":"check_email","email":"lea@example.test"})"));
  EXPECT_EQ(h.snap()["modals"]["check_email"]["show"], true);
  EXPECT_EQ(h.snap()["modals"]["error"]["show"], false);
}

// Follows a link from start-up to the guide load. Profile, channel, day and slot are set together,
// so only one guide request goes out instead of one for each choice.
TEST(Renew, TheLinkChoosesProfileChannelDayAndSlotInOneGo) {
  Harness h;
  const std::string payload =
      R"({"startDate":"2026-01-06","channel":"France 2","profile":2,"program":{"title":"Le Journal","before":"21","after":"20"}})";
  h.ports.address = renewAddress(payload);
  h.app.start();
  // The two profiles have the ids "2" as text and 2 as a number. The link holds the number, so the
  // second must be chosen; a loose comparison would stop at the first.
  h.answer(loginReq(), loginOk(R"([{"id":"2"},{"id":2}])"));
  h.answer(servicePlanReq(), servicePlanOk());
  // The page's address is replaced by the bare one as soon as the link is taken up, before the
  // search is answered.
  EXPECT_EQ(h.ports.history, std::vector<std::string>{"https://velmo.test/"});
  EXPECT_EQ(h.snap()["modals"]["spinner"]["message"], "Recherche du programme\u2026");
  EXPECT_EQ(h.snap()["selectedProfileIndex"], 1);  // same value and same type
  // The link's start date is the 6th, and the broadcast of that same day is passed over. The first
  // one after it, on the 8th, is chosen, and the one on the 9th is not needed.
  h.answer(
      searchReq("France%202", "Le%20Journal", "20", "21"),
      searchOk(found("2026-01-06 20:05", "2026-01-06 21:40", 1767726300000, 1767732000000) + "," +
               found("2026-01-08 20:05", "2026-01-08 21:40", 1767899100000, 1767904800000) + "," +
               found("2026-01-09 20:05", "2026-01-09 21:40", 1767985500000, 1767991200000)));
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["spinner"]["show"], false);
  EXPECT_EQ(s["selectedChannel"]["name"], "France 2");
  EXPECT_EQ(s["selectedDate"]["iso"], "2026-01-08");
  EXPECT_EQ(s["selectedTime"]["time"], kNight);
  ASSERT_EQ(h.ports.pending.size(), 1u);  // one guide load, for the final choice
  // The guide is asked for from 19:00 on the 8th, the start of the slot that contains 20:05, for
  // channel 2 and with profile 2.
  h.expect(guideReq("2", k0108At19, "2"));
}

// The rows follow the order of the steps: unknown profile, unknown channel, refused search, empty
// result, only a broadcast before the start date, then one on a day that the page does not offer.
// In the last row 8 March is 61 days after the start date.
TEST(Renew, FailuresEndInTheErrorDialog) {
  struct Row {
    std::string payload;
    std::string search;  // answer of the search, empty when none is sent
    std::string message;
  } rows[] = {
      {R"({"startDate":"2026-01-06","channel":"TF1","profile":"9","program":{}})", "",
       "Le profil OQEE demandé n'existe pas ou plus."},
      {R"({"startDate":"2026-01-06","channel":"M6","profile":"p1","program":{}})", "",
       "Une erreur est survenue : Aucun programme n'a été trouvé avec les critères demandés (la "
       "chaine M6 n'a pas été trouvée)."},
      {R"({"startDate":"2026-01-06","channel":"TF1","profile":"p1","program":{"title":"X","before":"9","after":"8"}})",
       R"({"success":false})",
       "Une erreur est survenue : Problème lors de la recherche d'un programme correspondant."},
      {R"({"startDate":"2026-01-06","channel":"TF1","profile":"p1","program":{"title":"X","before":"9","after":"8"}})",
       R"({"success":true,"guide":[],"untilTimestamp":1768863600000})",
       "Une erreur est survenue : Aucun programme nommé \"X\" n'a été trouvé sur TF1 d'ici le 20 "
       "janvier 2026 à 00:00"},
      {R"({"startDate":"2026-01-09","channel":"TF1","profile":"p1","program":{"title":"X","before":"9","after":"8"}})",
       searchOk(found("2026-01-08 20:05", "2026-01-08 21:40", 1767899100000, 1767904800000)),
       "Une erreur est survenue : Aucun programme n'a été trouvé avec les critères demandés."},
      {R"({"startDate":"2026-01-06","channel":"TF1","profile":"p1","program":{"title":"X","before":"9","after":"8"}})",
       searchOk(found("2026-03-08 20:05", "2026-03-08 21:40", 1772996700000, 1773002400000)),
       "Une erreur est survenue : Aucun programme n'a été trouvé avec les critères demandés (la "
       "date 2026-03-08 n'a pas été trouvée)."},
  };
  for (const auto& row : rows) {
    Harness h;
    h.ports.address = renewAddress(row.payload);
    h.app.start();
    h.answer(loginReq(), loginOk(R"([{"id":"p1"}])"));
    h.answer(servicePlanReq(), servicePlanOk());
    // The first two rows fail before a search is sent. They give no answer, and the check that
    // nothing is pending proves that no search went out.
    if (!row.search.empty()) h.answerNext(row.search);
    Json s = h.snap();
    EXPECT_EQ(s["modals"]["error"]["message"], row.message) << row.payload;
    EXPECT_EQ(s["modals"]["spinner"]["show"], false);
    // A failed link must not load a guide either: the page is left with its error dialog and no
    // request under way.
    EXPECT_TRUE(h.ports.pending.empty());
  }
  // A link that cannot be read is ignored: the page starts as usual.
  Harness h;
  h.ports.address = "https://velmo.test/?renew=%%%";
  h.startLoggedIn();
  EXPECT_EQ(h.snap()["modals"]["spinner"]["show"], false);
  // The address is left alone when the link cannot be read, in contrast to a readable one, which
  // is removed from it.
  EXPECT_TRUE(h.ports.history.empty());
}

}  // namespace
}  // namespace velmo::core::test
