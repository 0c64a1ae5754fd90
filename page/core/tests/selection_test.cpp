// The selection model: watchers, the guide loads they start, clicks on programmes, the listed
// programmes, paging, stale answers, guide failures, and reset.
#include <gtest/gtest.h>

#include "fake_ports.h"
#include "velmo/time/slots.h"

namespace velmo::core::test {
namespace {

// Drives the page's core with commands and hand-delivered HTTP answers, then checks the JSON
// snapshot it publishes. A test logs in through a Harness, sends commands such as selectChannel,
// selectDate and selectTime, answers the requests waiting in h.ports.pending and reads the outcome
// with h.snap(). The order counts: the guide is asked for once a channel, a day and a slot are
// chosen, and programmes can be clicked only after its answer has arrived. An empty pending queue
// is how the tests prove that a command asked for nothing.
constexpr std::int64_t k0105At19 = 1767636000;  // 2026-01-05 19:00 Paris
constexpr std::int64_t k0106At01 = 1767657600;  // 2026-01-06 01:00 Paris
// One slot's length in seconds (6 × 3600). Adding or subtracting it from a slot's start gives the
// neighbouring window, so 19:00 leads back to 13:00 and on to 01:00 the next day.
constexpr std::int64_t kSixHours = 21600;
// Slots are chosen by their label, so these must equal the text the page offers, including the en
// dash U+2013 between the hours.
const std::string kFirst = "01:00 \u2013 07:00";
const std::string kMorning = "07:00 \u2013 13:00";
const std::string kAfternoon = "13:00 \u2013 19:00";

// Keeps the order of the list, so comparing the result with an Ids value checks the order as well
// as the content.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p["diffusion_id"].get<std::string>());
  return out;
}
using Ids = std::vector<std::string>;

// The guide entries a list of positions names.
Json listed(const Json& snap, const char* positions) {
  // The snapshot stores chosen and visible programmes as positions in the loaded guide. A merge
  // can shift those positions, so the tests turn them back into entries and compare ids.
  return at(snap["oqee"]["programmes"], snap[positions]);
}

// Four choices made in one event must cost a single guide request. A load started by each field as
// it changes would leave several requests waiting, or one for a half-made choice.
TEST(Selection, ChoosingEverythingInOneEventLoadsTheGuideOnce) {
  Harness h;
  // The renew flow sets profile, channel, day and slot in one event.
  h.ports.address = renewAddress(
      R"({"startDate":"2026-01-05","channel":"Arte","profile":2,"program":{"title":"T","before":"20","after":"19"}})");
  h.app.start();
  // The address asks for profile 2, which is an id and not a position: with two profiles there is
  // no position 2. The id is a number in this answer, and the guide request below carries it as
  // "2".
  h.answer(loginReq(), loginOk(R"([{"id":"p1"},{"id":2}])"));
  h.answer(servicePlanReq(), servicePlanOk());
  // The broadcast found, and not the startDate in the address, decides day and slot. It starts on
  // 6 January at 19:30, inside the 19:00 to 01:00 slot, so the guide is asked from 6 January
  // 19:00.
  h.answerSearches(
      R"({"success":true,"guide":[{"startFormatted":"2026-01-06 19:30","endFormatted":"2026-01-06 20:00","title":"T","startTimestamp":1767724200000,"endTimestamp":1767726000000}]})");
  ASSERT_EQ(h.ports.pending.size(), 1u);
  h.answer(guideReq("7", k0106At19, "2"), guideOk({{"a", "2026-01-06 19:00", "2026-01-06 20:00"}}));
  EXPECT_TRUE(h.ports.pending.empty());
  Json snap = h.snap();
  EXPECT_EQ(ids(snap["oqee"]["programmes"]), Ids{"a"});
  EXPECT_EQ(snap["selectedUnixTime"], k0106At19);
  // The paging values are the starts of the neighbouring windows: 13:00 on the same day and 01:00
  // on 7 January.
  EXPECT_EQ(snap["beforeSelectedUnixTime"], k0106At19 - kSixHours);
  EXPECT_EQ(snap["afterSelectedUnixTime"], k0106At19 + kSixHours);
}

TEST(Selection, StepByStepLoadsOnlyOnceASlotIsChosen) {
  Harness h;
  h.startLoggedIn();
  h.app.command("selectChannel", R"({"index":0})");
  h.app.command("selectDate", R"({"iso":"2026-01-06"})");
  // A channel and a day without a slot do not fix a window, so nothing may be requested yet.
  EXPECT_TRUE(h.ports.pending.empty());
  h.app.command("selectTime", R"({"time":")" + kFirst + R"("})");
  EXPECT_EQ(h.snap()["loading"]["programmes"], true);
  h.answer(guideReq("1", k0106At01), guideOk({{"a", "2026-01-06 01:00", "2026-01-06 02:00"}}));
  Json s = h.snap();
  EXPECT_EQ(s["loading"]["programmes"], false);
  // The day's first slot offers the previous evening's window.
  EXPECT_EQ(s["beforeSelectedUnixTime"], k0105At19);
  // No programme is chosen, so both ends can be extended. The earlier window runs from 5 January
  // 19:00 to 01:00 and has not ended, since the clock stands at 5 January 10:00.
  EXPECT_EQ(s["showEarlierLoader"], true);
  EXPECT_EQ(s["showLaterLoader"], true);

  // Back to the slot list: the list stays; the paging values go.
  h.app.command("reset", R"({"levels":["selectedTime"]})");
  s = h.snap();
  EXPECT_EQ(ids(s["oqee"]["programmes"]), Ids{"a"});
  EXPECT_EQ(s["beforeSelectedUnixTime"], "");
  EXPECT_EQ(s["afterSelectedUnixTime"], "");
  // The free slot loads nothing and leaves the list.
  h.app.command("selectTime", R"({"time":"Programmation d'un créneau libre"})");
  // The list loaded for the earlier slot is still there, so only the empty queue shows that the
  // free slot started no load.
  EXPECT_TRUE(h.ports.pending.empty());
  EXPECT_EQ(h.snap()["isFreeTime"], true);
  EXPECT_EQ(h.snap()["selectedTime"]["icon"], "free");
  // Another channel empties the list (no slot chosen any more).
  h.app.command("reset", R"({"levels":["selectedChannel"]})");
  EXPECT_TRUE(h.ports.pending.empty());
  EXPECT_EQ(h.snap()["oqee"]["programmes"].size(), 0u);
}

TEST(Selection, TodaysFirstOfferedSlotHasNoEarlierWindowOnceItsPredecessorEnded) {
  Harness h;  // 2026-01-05 10:00
  h.startLoggedIn();
  h.app.command("selectChannel", R"({"index":0})");
  h.app.command("selectDate", R"({"iso":"2026-01-05"})");
  Json slots = h.snap()["selectedDateTranchesHoraires"];
  // At 10:00 the 01:00 to 07:00 slot is over and is not offered. Left are 07:00 to 13:00, which is
  // still running, 13:00 to 19:00, and the night slot.
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0]["time"], kMorning);
  h.app.command("selectTime", R"({"time":")" + kMorning + R"("})");
  h.answerNext(guideOk({}));
  // An empty string means there is no window to page to. The slot before this one ended at 07:00,
  // three hours before now, so the page offers no way back to it.
  EXPECT_EQ(h.snap()["beforeSelectedUnixTime"], "");
  EXPECT_EQ(h.snap()["showEarlierLoader"], false);
}

// Shares one starting point between the tests on the programme list: logged in, first channel, 5
// January, night slot, guide answered. A test must call load() before click() or snap(), because
// the harness does not exist until then.
class Listed : public ::testing::Test {
 protected:
  // Today 2026-01-05 at `now`, night slot chosen and answered with `entries`.
  void load(std::string_view now,
            const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
    // Each call replaces the harness, so a test that loads once per table row starts every row
    // with no clicks left over from the row before.
    h = std::make_unique<Harness>(parisMs(now));
    h->startLoggedIn();
    h->choose(0, "2026-01-05", kNight);
    h->answer(guideReq("1", k0105At19), guideOk(entries));
  }
  void click(std::string_view id) {
    // The id is pasted into the JSON as it stands, so test ids must not contain quotes or
    // backslashes.
    h->app.command("selectProgramme", R"({"diffusion_id":")" + std::string(id) + R"("})");
  }
  Json snap() { return h->snap(); }
  std::unique_ptr<Harness> h;
};

TEST_F(Listed, TodaysEndedProgrammesAreHidden) {
  // The clock stands at 21:00. The programme that ended at 20:59 is hidden, while the one ending
  // exactly at 21:00 stays, so the comparison keeps an end equal to now.
  load("2026-01-05 21:00", {{"ended", "2026-01-05 19:00", "2026-01-05 20:59"},
                            {"running", "2026-01-05 20:30", "2026-01-05 21:30"},
                            {"endsAtNow", "2026-01-05 20:00", "2026-01-05 21:00"},
                            {"pastMidnight", "2026-01-05 23:30", "2026-01-06 00:30"}});
  // The list follows the guide's answer: "running" starts at 20:30 yet comes before "endsAtNow",
  // which starts at 20:00. The one running past midnight counts by its full end time, not by its
  // hour alone.
  EXPECT_EQ(ids(listed(snap(), "filteredProgrammes")),
            (Ids{"running", "endsAtNow", "pastMidnight"}));
  EXPECT_EQ(snap()["selectedDateIsToday"], true);
}

// A click on a programme not yet chosen adds it. A click on a chosen one removes it, and what else
// goes depends on its place in the order of clicks, not in time. After A, B, C, a click on B also
// drops C and leaves A. After B, A, C, a click on B drops B alone, because it was clicked first,
// and leaves A and C with a gap between them.
TEST_F(Listed, ClicksFollowClickOrder) {
  const std::vector<std::tuple<std::string, std::string, std::string>> guide = {
      {"z", "2026-01-05 19:00", "2026-01-05 20:00"},
      {"A", "2026-01-05 20:00", "2026-01-05 21:00"},
      {"B", "2026-01-05 21:00", "2026-01-05 22:00"},
      {"C", "2026-01-05 22:00", "2026-01-05 23:00"},
      {"y", "2026-01-05 23:00", "2026-01-06 00:00"}};
  // Once something is chosen, the visible list shrinks to the chosen programmes and their direct
  // neighbours. With only A chosen that is z, A, B. With A and C chosen it is z, A, B, C, y, where
  // B is the neighbour of both. With nothing chosen the whole guide shows again.
  struct Row {
    Ids clicks;
    Ids chosen;  // selectedProgrammes, time order
    Ids listed;  // filteredProgrammes
    const char* why;
  } rows[] = {
      {{"B", "B"}, {}, {"z", "A", "B", "C", "y"}, "the only chosen one, clicked again"},
      {{"A", "B", "C", "B"}, {"A"}, {"z", "A", "B"}, "a middle one keeps those before it"},
      {{"A", "B", "C", "C"}, {"A", "B"}, {"z", "A", "B", "C"}, "the last one alone"},
      {{"A", "B", "C", "A"}, {"B", "C"}, {"A", "B", "C", "y"}, "the first one alone"},
      {{"B", "A", "C", "B"}, {"A", "C"}, {"z", "A", "B", "C", "y"}, "a gap after both sides"},
  };
  for (const auto& row : rows) {
    load("2026-01-05 10:00", guide);
    // The clicks go in one by one and in order, since the order is what the rows differ in.
    for (const auto& id : row.clicks) click(id);
    Json s = snap();
    EXPECT_EQ(ids(listed(s, "selectedProgrammes")), row.chosen) << row.why;
    EXPECT_EQ(ids(listed(s, "filteredProgrammes")), row.listed) << row.why;
    // The chosen day is the first recurrence day while anything is chosen.
    EXPECT_EQ(s["selectedReccurencesIndex"], row.chosen.empty() ? Json::array() : Json::array({0}))
        << row.why;
  }
}

// The loader for more programmes shows at an end of the list only when the chosen run touches that
// end, and each neighbouring window is merged at most once.
TEST_F(Listed, LoadersFollowTheRunAndMergeOnce) {
  load("2026-01-05 10:00", {{"B", "2026-01-05 19:00", "2026-01-05 20:00"},
                            {"D", "2026-01-05 20:00", "2026-01-05 21:00"},
                            {"E", "2026-01-05 21:00", "2026-01-06 01:00"}});
  // D lies between B and E, so the run D reaches neither end of the loaded guide and both loaders
  // stay away.
  click("D");
  EXPECT_EQ(snap()["showEarlierLoader"], false);
  EXPECT_EQ(snap()["showLaterLoader"], false);
  // E is the last entry loaded, so what follows it is unknown and the later loader appears.
  // Choosing B, the first entry, does the same for the earlier side.
  click("E");
  EXPECT_EQ(snap()["showLaterLoader"], true);
  click("B");
  EXPECT_EQ(snap()["showEarlierLoader"], true);

  h->app.command("loadEarlier", "{}");
  // This answer is out of time order and repeats B, which is already loaded. The merge has to sort
  // by start and keep one B, or the run would be cut or doubled.
  h->answer(guideReq("1", k0105At19 - kSixHours),
            guideOk({{"A", "2026-01-05 13:00", "2026-01-05 18:00"},
                     {"B", "2026-01-05 19:00", "2026-01-05 20:00"},
                     {"C", "2026-01-05 18:00", "2026-01-05 19:00"}}));
  Json s = snap();
  EXPECT_EQ(ids(s["oqee"]["programmes"]), (Ids{"A", "C", "B", "D", "E"}));
  // The earlier window is used up, so its paging value is emptied and its loader goes away.
  EXPECT_EQ(s["beforeSelectedUnixTime"], "");
  EXPECT_EQ(s["showEarlierLoader"], false);
  // A and C now stand in front, which moves B from first to third. The chosen positions must move
  // along with the entries, or the choice would slide onto other programmes.
  EXPECT_EQ(ids(listed(s, "selectedProgrammes")), (Ids{"B", "D", "E"}));
  EXPECT_EQ(ids(listed(s, "filteredProgrammes")),
            (Ids{"C", "B", "D", "E"}));  // the new neighbour shows

  // A later window that brings nothing leaves the loader offered.
  h->app.command("loadLater", "{}");
  h->answer(guideReq("1", k0105At19 + kSixHours), guideOk({}));
  // An empty answer does not count as merged, so the window's start is kept and the user can ask
  // for it again.
  EXPECT_EQ(snap()["showLaterLoader"], true);
  h->app.command("loadLater", "{}");
  // The second try repeats E, which reaches the window's start at 01:00, and adds F. Only F is
  // new, and that is enough to mark the window as merged.
  h->answer(guideReq("1", k0105At19 + kSixHours),
            guideOk({{"E", "2026-01-05 21:00", "2026-01-06 01:00"},
                     {"F", "2026-01-06 01:00", "2026-01-06 02:00"}}));
  EXPECT_EQ(ids(snap()["oqee"]["programmes"]), (Ids{"A", "C", "B", "D", "E", "F"}));
  EXPECT_EQ(snap()["afterSelectedUnixTime"], "");
  h->app.command("loadLater", "{}");  // merged once: nothing more is asked
  EXPECT_TRUE(h->ports.pending.empty());
}

// Two loads overlap, and the one for the slot left behind answers first. Taking it would show the
// evening's programmes under the afternoon slot.
TEST(Guide, AnswersForAChoiceTheUserLeftAreDropped) {
  Harness h;
  h.startLoggedIn();
  h.choose(0, "2026-01-06", kNight);
  // Takes the request's id without answering it, so both requests are open at once and the test
  // decides which answer comes first.
  std::uint32_t first = h.expect(guideReq("1", k0106At19));
  h.app.command("selectTime", R"({"time":")" + kAfternoon + R"("})");  // same day, other slot
  std::uint32_t second = h.expect(guideReq("1", k0106At19 - kSixHours));
  h.app.httpCompleted(first, 200, guideOk({{"late", "2026-01-06 19:00", "2026-01-06 20:00"}}));
  EXPECT_EQ(h.snap()["oqee"]["programmes"].size(), 0u);
  // Dropping the old answer must not end the loading state, which now belongs to the second
  // request.
  EXPECT_EQ(h.snap()["loading"]["programmes"], true);  // the second one still runs
  h.app.httpCompleted(second, 200, guideOk({{"mine", "2026-01-06 13:00", "2026-01-06 14:00"}}));
  EXPECT_EQ(ids(h.snap()["oqee"]["programmes"]), Ids{"mine"});
  EXPECT_EQ(h.snap()["loading"]["programmes"], false);
}

// The guide server may refuse a start time and name the one it expects inside its error text. The
// core reads that number and asks again, up to a limit, so a server that never agrees cannot keep
// it asking forever.
TEST(Guide, AlignmentIsFollowedAndBounded) {
  Harness h;
  h.startLoggedIn();
  h.choose(0, "2026-01-06", kNight);
  // Builds the refusal naming n as the expected start. It reports no success and carries the
  // number only inside the message.
  auto align = [](std::int64_t n) {
    return "{\"success\":false,\"error\":{\"msg\":\"Invalid: timestamp should be aligned to 6 "
           "hours (expecting: " +
           std::to_string(n) + ")\"}}";
  };
  // The first request is for 19:00 and is told 20:00, which is one hour or 3600 seconds later. The
  // next request must carry exactly that time.
  h.answer(guideReq("1", k0106At19), align(k0106At19 + 3600));
  h.answer(guideReq("1", k0106At19 + 3600),
           guideOk({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}));
  EXPECT_EQ(ids(h.snap()["oqee"]["programmes"]), Ids{"a"});
  EXPECT_TRUE(h.ports.pending.empty());

  // An operator that keeps asking: three retries, then the error and its report.
  h.app.command("loadLater", "{}");
  // The later window is counted from the chosen slot, not from the corrected 20:00. The starts 1,
  // 2 and 3 are the three retries, and the fourth refusal, which names 4, is no longer followed.
  h.answer(guideReq("1", k0106At19 + kSixHours), align(1));
  h.answer(guideReq("1", 1), align(2));
  h.answer(guideReq("1", 2), align(3));
  h.answer(guideReq("1", 3), align(4));
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["error"]["show"], true);
  EXPECT_EQ(s["modals"]["error"]["message"],
            "Le guide des programmes n'a pas pu être chargé : Free TV (OQEE) demande sans cesse "
            "un autre horaire.\n\n(l'erreur a été envoyée au développeur \u2013 contactez-le via "
            "contact@velmo.test)");
  // The one request left is the error report, not a fifth try at the guide.
  ASSERT_EQ(h.ports.pending.size(), 1u);
  EXPECT_EQ(h.ports.pending.front().request.url, "https://velmo.test/api/velmo");
  EXPECT_EQ(s["loading"]["programmes"], false);
  EXPECT_EQ(ids(s["oqee"]["programmes"]), Ids{"a"});  // the list stays
}

// Covers where the dialog's text comes from: the server's msg, its code when there is no msg, or a
// fixed sentence when the answer cannot be read or never came. Each case also posts one report.
TEST(Guide, FailuresShowTheErrorAndReportIt) {
  struct Row {
    bool network;
    const char* body;
    const char* message;
    const char* reportData;  // after {"id":1,"uri":…,
  } rows[] = {
      {false, R"({"success":false,"error":{"msg":"Chaîne inconnue","code":"E1"}})",
       "Chaîne inconnue", R"("success":false,"error":{"msg":"Chaîne inconnue","code":"E1"}})"},
      {false, R"({"success":false,"error":{"code":"E2"},"uri":"x"})", "E2",
       R"("success":false,"error":{"code":"E2"}})"},
      {false, "Bad gateway",
       "Le guide des programmes n'a pas pu être chargé : la réponse reçue est illisible.",
       R"("success":false,"error":{"code":"invalid_answer","msg":"HTTP 502, not a JSON object"}})"},
      {true, "", "Le guide des programmes n'a pas pu être chargé : le serveur ne répond pas.",
       R"("success":false,"error":{"code":"no_answer","msg":"network down"}})"},
  };
  for (const auto& row : rows) {
    Harness h;
    h.startLoggedIn();
    h.choose(0, "2026-01-06", kNight);
    if (row.network)
      h.fail(guideReq("1", k0106At19));
    else
      h.answer(guideReq("1", k0106At19), row.body, 502);
    Json s = h.snap();
    EXPECT_EQ(s["loading"]["programmes"], false);
    EXPECT_EQ(s["modals"]["error"]["message"],
              std::string(row.message) +
                  "\n\n(l'erreur a été envoyée au développeur \u2013 contactez-le via "
                  "contact@velmo.test)");
    std::string uri = guideAddress("1", k0106At19);
    std::string data = R"({"id":1,"uri":")" + uri + R"(",)" + row.reportData;
    // A uri inside the answer replaces the request's address in the report, so this row expects
    // "x" where the others expect the guide address.
    if (std::string(row.body).find(R"("uri":"x")") != std::string::npos)
      data = R"({"id":1,"uri":"x","success":false,"error":{"code":"E2"}})";
    // The report's own answer is not JSON, and it must start neither a new request nor a second
    // report.
    h.answer(HttpRequest("POST", "https://velmo.test/api/velmo", {},
                         R"({"action":"error_log","data":)" + data + "}"),
             "whatever");
    EXPECT_TRUE(h.ports.pending.empty());
  }
}

// Every level filled through the page's own steps, then one reset per row: what the named
// levels hold is cleared with everything below them, what is above is kept, and the fields every
// reset clears are cleared whichever level was named.
TEST(Reset, CascadeAndAlwaysClearedFields) {
  // The search started by choosing the recording type. It carries the chosen programme's start and
  // end, 20:00 and 21:00, so it depends on the guide entry answered in fill.
  const HttpRequest search(
      "GET",
      "https://search.test/api/?channel=TF1&searchType=same&search=Programme%20a&after=20%3A00&"
      "before=21%3A00");
  // Brings a new harness to a state where every level holds something. The steps build on each
  // other: the programme needs the guide, the search needs the programme, and the record picked
  // later needs the list of records.
  auto fill = [&](Harness& h) {
    h.startLoggedIn(R"([{"id":"p1"},{"id":"p2"}])");
    h.app.command("selectProfile", R"({"index":0})");
    h.app.command("setSearchChannel", R"({"text":"tf"})");
    h.choose(0, "2026-01-06", kNight);
    h.answer(guideReq("1", k0106At19), guideOk({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}));
    h.app.command("selectProgramme", R"({"diffusion_id":"a"})");
    h.app.command("setFreeTime", R"({"start":"10:00","end":"11:00"})");
    h.app.command("showTypeEnregistrement", "{}");
    h.app.command("setTypeEnregistrement", R"({"type":"programme"})");
    h.answer(
        search,
        R"({"success":true,"untilTimestamp":1768000000000,"guide":[{"startFormatted":"2026-01-08 20:00","endFormatted":"2026-01-08 21:00","title":"Programme a","startTimestamp":1767898800000,"endTimestamp":1767902400000}]})");
    h.app.command("toggleRecurrence", R"({"index":3})");
    // A first plan of the chosen programme alone, running (its rights request stays pending).
    h.app.command("beforeProgrammer", "{}");
    // Planning first asks for the existing recordings and then for the quota. It waits for
    // acceptQuota before it goes on.
    h.answer(myListReq(), myListEmpty());
    h.answer(quotaReq(), quotaOk());
    h.app.command("acceptQuota", "{}");
    // A second one with the later broadcast: its guide window stays pending, spinner up.
    h.app.command("setSimilarAll", R"({"selected":true})");
    h.app.command("beforeProgrammer", "{}");
    h.app.command("getOQEERecords", "{}");
    h.answer(myListReq(),
             R"({"success":true,"result":[{"key":"records_incoming","records":[
                 {"type":"record","record":{"id":"r0","start_time":1767726000,"duration":60,"margin_before":0,"margin_after":0}},
                 {"type":"record","record":{"id":"r1","start_time":1767729600,"duration":60,"margin_before":0,"margin_after":0}}]}]})");
    // Picks the second of the two records just answered. Without that answer the index would be
    // out of range and the command ignored.
    h.app.command("toggleSelectedRecord", R"({"index":1})");
    h.app.command("setMarge", R"({"which":"before","minutes":10})");
    h.app.command("setEmail", R"({"email":"a@b.test"})");
    h.app.command("setCode", R"({"code":"ABCD"})");
    h.app.command("closeModal", R"({"name":"spinner"})");
    h.app.command("getChannels", R"({"force":true})");
    h.fail(servicePlanReq());  // shows the error dialog
    Json s = h.snap();
    // Every field below is filled, so that each check of the table can fail.
    EXPECT_EQ(s["selectedProfileIndex"], 0);
    EXPECT_EQ(s["selectedChannelIndex"], 0);
    EXPECT_EQ(s["searchChannel"], "tf");
    EXPECT_NE(s["selectedDate"], "");
    EXPECT_NE(s["selectedTime"], "");
    EXPECT_EQ(s["selectedFreeTime"]["start"], "10:00");
    EXPECT_EQ(s["selectedProgrammesDiffusionId"].size(), 1u);
    EXPECT_EQ(s["showTypeEnregistrement"], true);
    EXPECT_EQ(s["typeEnregistrement"], "programme");
    EXPECT_EQ(s["similarPrograms"].size(), 1u);
    EXPECT_EQ(s["selectedReccurencesIndex"], Json::array({0, 3}));
    EXPECT_FALSE(s["enregistrementsToDo"].empty());
    EXPECT_EQ(s["loading"]["programmer"], true);
    EXPECT_EQ(s["selectedRecordsIndex"], Json::array({1}));
    EXPECT_EQ(s["showRecordings"], true);
    EXPECT_NE(s["selectedNotificationDate"], "");
    EXPECT_NE(s["modals"]["spinner"]["message"], "");
    EXPECT_NE(s["endAvailabilityProgramFromGuide"], nullptr);
    EXPECT_EQ(s["modals"]["error"]["show"], true);
  };
  // The flags follow the levels from top to bottom, and true means the level survives the reset. A
  // row that clears a level therefore has false in every column after it, as selectedTime does
  // from time to similar.
  struct Row {
    const char* levels;
    bool profile, channel, date, time, programmes, showType, type, similar;  // kept?
  } rows[] = {
      {R"({"levels":["selectedProfile"]})", false, false, false, false, false, false, false, false},
      {R"({"levels":[]})", true, true, true, true, true, true, true, true},
      {R"({})", true, true, true, true, true, true, true, true},
      {R"({"levels":["typeEnregistrement"]})", true, true, true, true, true, true, false, false},
      {R"({"levels":["showTypeEnregistrement","selectedProgrammes"]})", true, true, true, true,
       false, false, false, false},
      {R"({"levels":["selectedTime"]})", true, true, true, false, false, false, false, false},
      {R"({"levels":["nonsense",3]})", true, true, true, true, true, true, true, true},
  };
  for (const auto& row : rows) {
    // A reset cannot be undone, so each row fills a harness of its own.
    Harness h;
    fill(h);
    h.app.command("reset", row.levels);
    const Json s = h.snap();
    EXPECT_EQ(s["selectedProfileIndex"] == 0, row.profile) << row.levels;
    // The channel level holds both the chosen channel and the typed search text, and it counts as
    // kept only when both are still there. The time level below pairs the slot with the free hours
    // in the same way.
    EXPECT_EQ(s["selectedChannelIndex"] == 0 && s["searchChannel"] == "tf", row.channel)
        << row.levels;
    EXPECT_EQ(s["selectedDate"] != "", row.date) << row.levels;
    EXPECT_EQ(s["selectedTime"] != "" && s["selectedFreeTime"]["start"] == "10:00", row.time)
        << row.levels;
    EXPECT_EQ(!s["selectedProgrammesDiffusionId"].empty(), row.programmes) << row.levels;
    EXPECT_EQ(s["showTypeEnregistrement"], row.showType) << row.levels;
    EXPECT_EQ(s["typeEnregistrement"] == "programme", row.type) << row.levels;
    EXPECT_EQ(!s["similarPrograms"].empty(), row.similar) << row.levels;
    // Always cleared, whatever survives.
    EXPECT_EQ(s["selectedReccurencesIndex"], Json::array()) << row.levels;
    EXPECT_TRUE(s["enregistrementsToDo"].empty()) << row.levels;
    EXPECT_EQ(s["loading"]["programmer"], false) << row.levels;
    EXPECT_TRUE(s["selectedRecordsIndex"].empty()) << row.levels;
    EXPECT_EQ(s["showRecordings"], false) << row.levels;
    EXPECT_EQ(s["selectedNotificationDate"], "") << row.levels;
    EXPECT_EQ(s["modals"]["spinner"]["message"], "") << row.levels;
    EXPECT_EQ(s["endAvailabilityProgramFromGuide"], nullptr) << row.levels;
    // Never touched.
    EXPECT_EQ(s["margeBefore"], 10) << row.levels;
    EXPECT_EQ(s["email"], "a@b.test") << row.levels;
    EXPECT_EQ(s["code"], "ABCD") << row.levels;
    EXPECT_EQ(s["modals"]["error"]["show"], true) << row.levels;
  }
}

// A command that cannot be carried out must leave the whole snapshot as it was and send nothing.
// The rows cover positions out of range, wrong JSON types, a number too large for an index, broken
// JSON, a byte that is not valid UTF-8, unknown names, and commands that come before the state
// they need.
TEST(Commands, BadArgumentsAreIgnored) {
  Harness h;
  h.startLoggedIn();
  const std::string before = h.app.snapshotJson();
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"selectProfile", R"({"index":99})"},
           {"selectProfile", R"({"index":"0"})"},
           {"selectChannel", R"({"index":-1})"},
           {"selectChannel", "[1]"},
           {"selectDate", R"({"iso":"1999-01-01"})"},
           {"selectTime", R"({"time":"25:00"})"},
           {"selectProgramme", R"({"diffusion_id":"nope"})"},
           {"changeMarge", R"({"which":"x"})"},
           {"toggleRecurrence", R"({"index":1e30})"},
           {"nothing", "{"},
           {"reset", "\xff"},
           {"loadEarlier", "{}"},
           {"toggleSelectedRecord", R"({"index":0})"},
           {"openModal", R"({"name":"quota"})"},
           {"closeModal", R"({"name":[]})"}}) {
    h.app.command(name, args);
    // The rows share one harness and each is compared with the same first snapshot, so a change
    // made by one row would show at once.
    EXPECT_EQ(h.app.snapshotJson(), before) << name << " " << args;
  }
  EXPECT_TRUE(h.ports.pending.empty());
}

TEST(Commands, MarginsCodeAndMenu) {
  Harness h;
  h.startLoggedIn();
  // The margin must stop at 0 however many steps down are asked for, since a negative one would
  // start the recording late.
  for (int i = 0; i < 3; ++i) h.app.command("changeMarge", R"({"which":"before","delta":-5})");
  EXPECT_EQ(h.snap()["margeBefore"], 0);
  for (int i = 0; i < 10; ++i) h.app.command("changeMarge", R"({"which":"after","delta":5})");
  EXPECT_EQ(h.snap()["margeAfter"], 60);
  h.app.command("editMarge", R"({"which":"after","edit":true})");
  EXPECT_EQ(h.snap()["editMargeAfter"], true);
  h.app.command("setCode", R"({"code":"a1d4xyz"})");
  // The code is put in capitals and cut to four characters, so a1d4xyz becomes A1D4.
  EXPECT_EQ(h.snap()["code"], "A1D4");
  h.app.command("setCode", R"({"code":"éàb"})");
  // Accented letters are capitalised too, and the cut counts characters. "éàb" is five bytes in
  // UTF-8, so a cut after four bytes would lose the B.
  EXPECT_EQ(h.snap()["code"], "ÉÀB");
  // Commands that need no arguments accept an empty string, although it is not valid JSON.
  h.app.command("toggleMenu", "");
  EXPECT_EQ(h.snap()["menuOpen"], true);
  h.app.command("menuProgrammer", "");
  EXPECT_EQ(h.snap()["menuOpen"], false);
  h.app.command("openModal", R"({"name":"marges"})");
  EXPECT_EQ(h.snap()["modalOpen"], true);
  h.app.command("closeModal", R"({"name":"marges"})");
  EXPECT_EQ(h.snap()["modalOpen"], false);
}

}  // namespace
}  // namespace velmo::core::test
