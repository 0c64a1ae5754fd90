// Saved series: the check of a recurring plan against the recorder, saving it, renewal on
// start with the fate of every broadcast, moved programmes, the stored list read tolerantly, and
// the calendar file of the recordings.
#include <gtest/gtest.h>

#include "fake_ports.h"
#include "velmo/series/saved_plan.h"

namespace velmo::core::test {
namespace {

// One recording as the recorder's list gives it. The start is the programme's own start, with the
// margins held apart, so the recording really runs from start less before to start plus duration
// plus after.
struct Rec {
  std::string id;
  std::string title;  // empty: a time range
  std::string start;  // Paris
  // All three are in seconds. For the news from 20:05 to 21:40 they are 5700 (95 minutes), 300 (5
  // minutes) and 1200 (20 minutes), the same margins as a plan that says 5 and 20 in minutes.
  std::int64_t duration, before, after;
};

// Builds the recorder's answer to a list request. Each item sits on channel 1, the channel of the
// plans in these tests, so a recording and a broadcast can differ here only by title, time and
// margins. An empty vector gives a valid, readable list with nothing booked, which is not the same
// case as a request that fails.
std::string myList(const std::vector<Rec>& recs) {
  Json items = Json::array();
  for (const auto& r : recs) {
    Json item = Json::object();
    item["type"] = "record";
    item["record"] = Json::object({{"id", r.id},
                                   {"channel_id", 1},
                                   {"start_time", parisSeconds(r.start)},
                                   {"duration", r.duration},
                                   {"margin_before", r.before},
                                   {"margin_after", r.after}});
    // A booking by time range has no programme behind it, so the whole "live" object is left out
    // instead of being sent with an empty title.
    if (!r.title.empty()) item["live"] = Json::object({{"title", r.title}});
    items.push_back(item);
  }
  Json answer = Json::object(
      {{"success", true},
       {"result", Json::array({Json::object({{"key", "records_incoming"}, {"records", items}})})}});
  return js::dumpJson(answer);
}

struct Entry {
  std::string id, title, start, end;  // Paris
};

// Builds a guide answer with times in seconds. The guide gives each broadcast an id, which the
// search answers below do not have; that id is what a creation sends as diffusion_id, so booking a
// programme found by search also needs a guide answer.
std::string guideWith(const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries)
    list.push_back(Json::object({{"live", Json::object({{"id", e.id},
                                                        {"title", e.title},
                                                        {"start", parisSeconds(e.start)},
                                                        {"end", parisSeconds(e.end)}})},
                                 {"pictures", Json::object({{"main", ""}})}}));
  return js::dumpJson(
      Json::object({{"success", true}, {"result", Json::object({{"entries", list}})}}));
}

// Builds a search answer in which every broadcast is called "Le Journal", so its fate depends on
// its times alone. Unlike the guide, times are in milliseconds, with the text form beside them.
// The until value is how far the guide reaches: a broadcast beyond it gets the fate beyond_guide.
std::string searchWith(const std::vector<std::pair<std::string, std::string>>& spans,
                       std::string_view until) {
  Json guide = Json::array();
  for (const auto& [start, end] : spans)
    guide.push_back(Json::object({{"startFormatted", start},
                                  {"endFormatted", end},
                                  {"title", "Le Journal"},
                                  {"startTimestamp", parisMs(start)},
                                  {"endTimestamp", parisMs(end)}}));
  return js::dumpJson(
      Json::object({{"success", true}, {"untilTimestamp", parisMs(until)}, {"guide", guide}}));
}

// A bare array, without the format and version envelope that the import tests put around it; both
// forms are read. Margins are in minutes. It has no id, so tests that need one take it from the
// snapshot.
constexpr const char* kJournalPlan =
    R"([{"kind":"programme","profile":"p1","channelId":"1","channelName":"TF1","title":"Le Journal","after":"20:05","before":"21:40","margeBefore":5,"margeAfter":20}])";

// The start-up with saved plans: their check begins as soon as the login is in.
void startWithPlans(Harness& h) {
  // The stored list has to be in place before this call, since the start reads it. The login
  // answer must contain profile p1, the one the saved plans belong to. On return the requests of
  // the renewal check are still waiting for their answers.
  h.app.start();
  h.answer(loginReq(), loginOk(R"([{"id":"p1","username":"Léa","url":"u/%d"}])"));
  h.answer(servicePlanReq(), servicePlanOk());
}

constexpr const char* kRightsOk = R"({"success":true,"result":{"token":"RT"}})";

// Keeps the order of the lines, so a test compares the fates with the broadcasts one by one, in
// the order it supplied them.
std::vector<std::string> fates(const Json& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l["fate"].get<std::string>());
  return out;
}

// ---- The ordinary recurring plan ------------------------------------------------------------

TEST(SeriesCheck, ARangeAlreadyOnTheRecorderIsDroppedThenThePlanIsSaved) {
  // Tuesday 6 January is chosen and the recurrence adds Wednesday 7 January. This gives two ranges
  // of the same slot, of which the recorder already has the first.
  Harness h;
  h.startLoggedIn();
  h.choose(0, "2026-01-06", kNight);
  h.answer(guideReq("1", k0106At19), guideOk({{"p", "2026-01-06 20:00", "2026-01-06 21:00"}}));
  h.app.command("selectProgramme", R"({"diffusion_id":"p"})");
  h.app.command("showTypeEnregistrement", "{}");
  h.app.command("setTypeEnregistrement", R"({"type":"horaire"})");
  h.app.command("toggleRecurrence", R"({"index":1})");
  h.app.command("beforeProgrammer", "{}");
  // The first day's range (19:55 to 21:20 with the margins) is already booked.
  h.answer(myListReq(), myList({{"r1", "", "2026-01-06 19:55", 5100, 0, 0}}));
  // In seconds: 3600 used plus 5100 for the one range left makes 8700, which is 1500 over the 7200
  // allowed, hence the 25 minutes in the warning. The range already booked must not be counted, or
  // the excess would be wrong.
  h.answer(quotaReq(), R"({"success":true,"result":{"current_use":3600,"free":7200}})");
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["quota"]["show"], true);
  EXPECT_EQ(s["modals"]["spinner"]["show"], false);
  const Json& check = s["series"]["check"];
  ASSERT_EQ(check["made"], true);
  EXPECT_EQ(fates(check["lines"]), (std::vector<std::string>{"already_booked", "to_book"}));
  EXPECT_EQ(check["lines"][0]["reason"], "Déjà programmé");
  // The check keeps a line for both ranges, but the tasks to run lose the one already booked, so
  // index 0 here is Wednesday, not Tuesday.
  ASSERT_EQ(s["enregistrementsToDo"].size(), 1u);
  EXPECT_EQ(s["enregistrementsToDo"][0]["start"], parisSeconds("2026-01-07 19:55"));
  // 1h used of 2h, 1h25 added: over by 25 minutes.
  EXPECT_EQ(check["forecast"]["added"], "1h25min");
  EXPECT_EQ(check["forecast"]["used"], "1h");
  EXPECT_EQ(check["forecast"]["allowance"], "2h");
  EXPECT_EQ(check["forecast"]["exceeds"], true);
  EXPECT_EQ(check["forecast"]["warning"],
            "Attention : avec ces enregistrements, vous dépasseriez votre quota gratuit de 25min.");

  // Going over the quota warns without blocking: once accepted, the booking goes on. The rights
  // are asked for first, and the creation leaves only after a timer, so the timers must be fired
  // before there is a creation to answer.
  h.app.command("acceptQuota", "{}");
  h.answer(rightsReq(), kRightsOk);
  h.fireTimers();
  h.answerNext(R"({"success":true})");
  s = h.snap();
  EXPECT_EQ(s["enregistrementsAllDone"], true);
  EXPECT_EQ(s["series"]["saveOffer"]["show"], true);
  EXPECT_EQ(s["series"]["saveOffer"]["saved"], false);

  h.app.command("saveSeries", "{}");
  s = h.snap();
  EXPECT_EQ(s["series"]["saveOffer"]["saved"], true);
  ASSERT_EQ(s["series"]["plans"].size(), 1u);
  EXPECT_EQ(s["series"]["plans"][0]["kind"], "horaire");
  EXPECT_EQ(s["series"]["plans"][0]["schedule"],
            "Créneau de 19:55 à 21:20 sur TF1, les mardis et mercredis");
  auto stored = series::readPlans(h.ports.storage["velmo_series"]);
  ASSERT_EQ(stored.plans.size(), 1u);
  // A plan by time range is stored with its margins already inside: 20:00 less 5 minutes and 21:00
  // plus 20 minutes.
  EXPECT_EQ(stored.plans[0].after, "19:55");
  EXPECT_EQ(stored.plans[0].before, "21:20");
  // Tuesday is 2 and Wednesday is 3. Both are saved although Tuesday's range was dropped from the
  // tasks: the series describes the whole recurrence, not just what was booked this time.
  EXPECT_EQ(stored.plans[0].weekdays, (std::vector<int>{2, 3}));
  EXPECT_EQ(stored.plans[0].profile, "p1");
  // Saving again keeps one entry.
  h.app.command("saveSeries", "{}");
  EXPECT_EQ(h.snap()["series"]["plans"].size(), 1u);
}

// The evening news then the weather, booked together: each is found again by its own title
// and time, rather than the weather being lost.
TEST(SeriesCheck, APlanOfSeveralProgrammesIsSavedAsOneSeriesEach) {
  // The two programmes touch: the first ends at 20:40, when the second starts. Each must keep its
  // own bounds instead of the pair being stored as one slot from 20:05 to 20:50.
  Harness h;
  h.startLoggedIn();
  h.choose(0, "2026-01-06", kNight);
  h.answer(guideReq("1", k0106At19),
           guideWith({{"j", "Le Journal - S2E14", "2026-01-06 20:05", "2026-01-06 20:40"},
                      {"m", "Météo", "2026-01-06 20:40", "2026-01-06 20:50"}}));
  h.app.command("selectProgramme", R"({"diffusion_id":"j"})");
  h.app.command("selectProgramme", R"({"diffusion_id":"m"})");
  h.app.command("showTypeEnregistrement", "{}");
  h.app.command("setTypeEnregistrement", R"({"type":"programme"})");
  // The searches find no other broadcast, and the guide's end is given as text, not as a number:
  // it is midnight in Paris at the start of 20 January 2026. The series can then be saved without
  // any booking having been made.
  h.answerSearches(R"({"success":true,"guide":[],"untilTimestamp":"1768863600000"})");
  h.app.command("saveSeries", "{}");
  const auto stored = series::readPlans(h.ports.storage["velmo_series"]);
  ASSERT_EQ(stored.plans.size(), 2u) << h.ports.storage["velmo_series"];
  // The episode mark "- S2E14" is taken off before saving. With it, the series would look for that
  // single episode and miss the following ones.
  EXPECT_EQ(stored.plans[0].title, "Le Journal");
  // A plan by programme stores the programme's own times, without margins, unlike the plan by time
  // range in the test above, which stores 19:55 for a programme at 20:00.
  EXPECT_EQ(stored.plans[0].after, "20:05");
  EXPECT_EQ(stored.plans[1].title, "Météo");
  EXPECT_EQ(stored.plans[1].after, "20:40");
  EXPECT_EQ(stored.plans[1].before, "20:50");
}

// Without the list there is no telling what is already booked. The plan goes on with its task kept
// and the quota step shown, and the message warns that the recordings could not be checked,
// because dropping the task would silently lose a recording.
TEST(SeriesCheck, AnUnreadableListKeepsEveryTaskAndSaysSo) {
  Harness h;
  h.startLoggedIn();
  h.choose(0, "2026-01-06", kNight);
  h.answer(guideReq("1", k0106At19), guideOk({{"p", "2026-01-06 20:00", "2026-01-06 21:00"}}));
  h.app.command("selectProgramme", R"({"diffusion_id":"p"})");
  h.app.command("showTypeEnregistrement", "{}");
  h.app.command("setTypeEnregistrement", R"({"type":"horaire"})");
  h.app.command("beforeProgrammer", "{}");
  // Only the list fails. The quota is still asked for and answered, so one failed request does not
  // stop the other half of the check.
  h.fail(myListReq());
  h.answer(quotaReq(), quotaOk());
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["quota"]["show"], true);
  EXPECT_EQ(s["enregistrementsToDo"].size(), 1u);
  EXPECT_NE(s["series"]["check"]["error"].get<std::string>().find("n'ont pas pu être vérifiés"),
            std::string::npos);
}

// ---- Renewal on start -----------------------------------------------------------------------

TEST(SeriesRenewal, OnStartEveryBroadcastGetsItsFateAndTheNewOneIsBooked) {
  Harness h;  // Monday 5 January 2026, 10:00
  h.ports.storage["velmo_series"] = kJournalPlan;
  startWithPlans(h);
  EXPECT_EQ(h.snap()["series"]["renewal"]["status"], "checking");
  h.answer(myListReq(), myList({{"r1", "Le Journal", "2026-01-06 20:05", 5700, 300, 1200}}));
  h.answer(quotaReq(), quotaOk());
  // One broadcast for each fate, with the clock at 10:00 on 5 January and a slot of 20:05 to
  // 21:40. The first is over, the second is free, the third is r1, the fourth is at 18:00, the
  // fifth lasts 4h25 and the last is after the guide's end on 12 January. The first is also
  // outside the slot, so being past is decided before the slot is looked at.
  const std::string searchBody = searchWith({{"2026-01-05 08:00", "2026-01-05 08:30"},
                                             {"2026-01-05 20:05", "2026-01-05 21:40"},
                                             {"2026-01-06 20:05", "2026-01-06 21:40"},
                                             {"2026-01-07 18:00", "2026-01-07 18:30"},
                                             {"2026-01-08 20:05", "2026-01-09 00:30"},
                                             {"2026-01-13 20:05", "2026-01-13 21:40"}},
                                            "2026-01-12 00:00");
  HttpRequest search = h.answerNext(searchBody);
  EXPECT_EQ(
      search.url,
      "https://search.test/api/?channel=TF1&searchType=same&search=Le%20Journal&after=19%3A50&"
      "before=21%3A55")
      << "the slot widened by the tolerance (15 minutes)";
  // The start only evaluates: no booking leaves until bookRenewal is sent.
  EXPECT_TRUE(h.ports.pending.empty());
  Json s = h.snap();
  const Json& renewal = s["series"]["renewal"];
  EXPECT_EQ(renewal["status"], "ready");
  EXPECT_EQ(renewal["toBook"], 1);
  ASSERT_EQ(renewal["plans"].size(), 1u);
  const Json& lines = renewal["plans"][0]["lines"];
  EXPECT_EQ(fates(lines), (std::vector<std::string>{"past", "to_book", "already_booked",
                                                    "outside_slot", "too_long", "beyond_guide"}));
  EXPECT_EQ(lines[1]["label"], "lundi 5 janvier 2026 (20:05)");
  EXPECT_EQ(renewal["forecasts"][0]["added"], "2h");  // 1h35 and 25 minutes of margins
  EXPECT_EQ(renewal["forecasts"][0]["exceeds"], false);
  EXPECT_EQ(s["modals"]["spinner"]["show"], false);

  h.app.command("bookRenewal", "{}");
  // Read again before anything is booked.
  h.answer(myListReq(), myList({{"r1", "Le Journal", "2026-01-06 20:05", 5700, 300, 1200}}));
  h.answer(quotaReq(), quotaOk());
  h.answerNext(searchBody);
  // The guide is asked for by windows of six hours (21600 seconds), so the time is rounded down to
  // a multiple of that. 20:05 in Paris is 19:05 UTC in January, which gives a window starting at
  // 18:00 UTC, or 19:00 in Paris.
  const std::int64_t at = parisSeconds("2026-01-05 20:05");
  h.answer(guideReq("1", at - at % 21600),
           guideWith({{"j5", "Le Journal", "2026-01-05 20:05", "2026-01-05 21:40"}}));
  s = h.snap();
  EXPECT_EQ(s["loading"]["programmer"], true);
  ASSERT_EQ(s["enregistrementsToDo"].size(), 1u);
  EXPECT_EQ(s["enregistrementsToDo"][0]["occurrence"], "lundi 5 janvier 2026 (20:05)");
  h.answer(rightsReq(), kRightsOk);
  h.fireTimers();
  // The id j5 comes from the guide answer just above, as the search gave none. The plan's margins
  // of 5 and 20 minutes are sent in seconds.
  h.answer(createReq(R"({"diffusion_id":"j5","margin_before":300,"margin_after":1200})"),
           R"({"success":true})");
  s = h.snap();
  EXPECT_EQ(s["enregistrementsToDo"][0]["done"], true);
  EXPECT_EQ(s["series"]["renewal"]["status"], "booked");
  // A renewal is not offered for saving again.
  EXPECT_EQ(s["series"]["saveOffer"]["show"], false);
}

// A check on start was not asked for by the user, so its failures stay on the line of the plan
// concerned and open neither the spinner nor the error window. The status still reaches "ready",
// so a failure never leaves the page checking for ever.
TEST(SeriesRenewal, FailuresAreToldPerPlanWithoutASpinner) {
  struct Row {
    const char* why;
    // When true, the quota and the search are given no answer and searchAnswer is not used: the
    // plan's error comes from the list alone.
    bool listFails;
    const char* searchAnswer;  // nullptr: no answer at all
    const char* error;
  } rows[] = {
      {"the list is unreadable", true, nullptr, "Vos enregistrements n'ont pas pu être lus"},
      {"the search fails", false, R"({"success":false})", "n'a pas abouti"},
      {"the search does not answer", false, nullptr, "ne répond pas"},
  };
  for (const auto& row : rows) {
    Harness h;
    h.ports.storage["velmo_series"] = kJournalPlan;
    startWithPlans(h);
    if (row.listFails) {
      h.fail(myListReq());
    } else {
      h.answer(myListReq(), myList({}));
      h.answer(quotaReq(), quotaOk());
      // A null answer fails the search itself. The request at the front is copied before being
      // handed over, so the argument does not refer to an entry of the pending list that may be
      // removed meanwhile.
      if (row.searchAnswer)
        h.answerSearches(row.searchAnswer);
      else
        h.fail(HttpRequest(h.ports.pending.front().request));
    }
    Json s = h.snap();
    EXPECT_EQ(s["series"]["renewal"]["status"], "ready") << row.why;
    EXPECT_EQ(s["series"]["renewal"]["toBook"], 0) << row.why;
    EXPECT_NE(s["series"]["renewal"]["plans"][0]["error"].get<std::string>().find(row.error),
              std::string::npos)
        << row.why;
    EXPECT_EQ(s["modals"]["spinner"]["show"], false) << row.why;
    EXPECT_EQ(s["modals"]["error"]["show"], false) << row.why;
  }
}

TEST(SeriesRenewal, AMovedProgrammeIsRebookedAndTheOldTaskDeleted) {
  Harness h;
  h.ports.storage["velmo_series"] = kJournalPlan;
  startWithPlans(h);
  // Booked on Thursday at 20:05; the guide now starts it at 20:50.
  h.answer(myListReq(), myList({{"r8", "Le Journal", "2026-01-08 20:05", 5700, 300, 1200}}));
  h.answer(quotaReq(), quotaOk());
  // The search already shows the new time.
  h.answerNext(searchWith(
      {{"2026-01-07 20:05", "2026-01-07 21:40"}, {"2026-01-08 20:50", "2026-01-08 22:25"}},
      "2026-01-12 00:00"));
  // The old time, 20:05, now falls inside another programme, and the same title starts at 20:50
  // the same evening. This is how the recording r8 is seen as moved.
  const std::string moved =
      guideWith({{"m1", "Météo", "2026-01-08 20:00", "2026-01-08 20:50"},
                 {"j8", "Le Journal", "2026-01-08 20:50", "2026-01-08 22:25"}});
  // The number of guide windows read is left open: each gets the same answer, and at least one
  // must be asked for. The limit of six keeps the test from running for ever if requests kept
  // coming.
  int windows = 0;
  while (!h.ports.pending.empty() && windows < 6) {
    h.answerNext(moved);
    ++windows;
  }
  EXPECT_GE(windows, 1);
  Json s = h.snap();
  ASSERT_EQ(s["series"]["renewal"]["moved"].size(), 1u);
  const Json& offer = s["series"]["renewal"]["moved"][0];
  EXPECT_EQ(offer["key"], "r8");
  EXPECT_EQ(offer["toTime"], "20:50");
  EXPECT_EQ(offer["state"], "offered");
  // Its new time is not offered a second time as a new broadcast.
  EXPECT_EQ(s["series"]["renewal"]["toBook"], 1);
  EXPECT_EQ(s["series"]["renewal"]["plans"][0]["lines"].size(), 1u);

  // An offer is named by the recorder's id of the old recording. The order is rights, pause,
  // creation, reading the list again, then deletion. Deleting any earlier could leave the user
  // with neither recording if the creation failed.
  h.app.command("rebookMoved", R"({"key":"r8"})");
  EXPECT_EQ(h.snap()["modals"]["spinner"]["show"], true);
  h.answer(rightsReq(), kRightsOk);
  // Spaced from any other creation as every execution is.
  EXPECT_TRUE(h.ports.pending.empty());
  h.fireTimers();
  h.answer(createReq(R"({"diffusion_id":"j8","margin_before":300,"margin_after":1200})"),
           R"({"success":true})");
  // The old task goes only once the new one is read back from the recorder.
  h.answer(myListReq(), myList({{"r8", "Le Journal", "2026-01-08 20:05", 5700, 300, 1200},
                                {"r9", "Le Journal", "2026-01-08 20:50", 5700, 300, 1200}}));
  HttpRequest removed = h.answerNext(R"({"success":true})");
  EXPECT_EQ(removed.method, "DELETE");
  EXPECT_NE(removed.url.find("r8"), std::string::npos);
  s = h.snap();
  EXPECT_EQ(s["modals"]["spinner"]["show"], false);
  EXPECT_EQ(s["series"]["renewal"]["moved"][0]["state"], "done");
  EXPECT_EQ(s["series"]["renewal"]["moved"][0]["message"],
            "Reprogrammé à 20:50 ; l'ancien enregistrement a été supprimé.");
}

TEST(SeriesRenewal, ARefusedRebookingKeepsTheOldTask) {
  Harness h;
  h.ports.storage["velmo_series"] = kJournalPlan;
  startWithPlans(h);
  h.answer(myListReq(), myList({{"r8", "Le Journal", "2026-01-08 20:05", 5700, 300, 1200}}));
  h.answer(quotaReq(), quotaOk());
  // This search does not return Thursday's broadcast at all, so the move is found from the guide
  // windows alone.
  h.answerNext(searchWith({{"2026-01-07 20:05", "2026-01-07 21:40"}}, "2026-01-12 00:00"));
  const std::string moved =
      guideWith({{"m1", "Météo", "2026-01-08 20:00", "2026-01-08 20:50"},
                 {"j8", "Le Journal", "2026-01-08 20:50", "2026-01-08 22:25"}});
  while (!h.ports.pending.empty()) h.answerNext(moved);
  h.app.command("rebookMoved", R"({"key":"r8"})");
  h.answer(rightsReq(), kRightsOk);
  h.fireTimers();
  // A refusal arrives as a readable answer with success false, not as a failed request. Its
  // message is quoted in brackets in the text shown, so the user learns the reason.
  h.answerNext(R"({"success":false,"error":{"message":"Quota dépassé"}})");
  Json s = h.snap();
  EXPECT_TRUE(h.ports.pending.empty());  // no deletion
  EXPECT_EQ(s["series"]["renewal"]["moved"][0]["state"], "failed");
  EXPECT_EQ(s["series"]["renewal"]["moved"][0]["message"],
            "La nouvelle diffusion n'a pas pu être programmée (Quota dépassé). L'ancien "
            "enregistrement est gardé.");
  EXPECT_EQ(s["modals"]["spinner"]["show"], false);
}

// Moved on Thursday from 20:05 to 20:50; the offer is made, the rights come back.
void offerTheMove(Harness& h) {
  // Leaves the offer standing with no request pending. The rebooking is not started: callers send
  // rebookMoved and answer the rights request themselves.
  h.ports.storage["velmo_series"] = kJournalPlan;
  startWithPlans(h);
  h.answer(myListReq(), myList({{"r8", "Le Journal", "2026-01-08 20:05", 5700, 300, 1200}}));
  h.answer(quotaReq(), quotaOk());
  h.answerNext(searchWith({{"2026-01-07 20:05", "2026-01-07 21:40"}}, "2026-01-12 00:00"));
  const std::string moved =
      guideWith({{"m1", "Météo", "2026-01-08 20:00", "2026-01-08 20:50"},
                 {"j8", "Le Journal", "2026-01-08 20:50", "2026-01-08 22:25"}});
  while (!h.ports.pending.empty()) h.answerNext(moved);
  // An ASSERT returns from the function it is in, so this helper has to return void. It ends the
  // helper only, not the test that called it.
  ASSERT_EQ(h.snap()["series"]["renewal"]["moved"].size(), 1u);
}

// The state follows the new recording, not the deletion. If the new one cannot be read back, the
// move has failed and the old task stays. If it is there but the old one could not be deleted, the
// move is done and the message says that both remain.
TEST(SeriesRenewal, AMoveThatDoesNotShowOnTheRecorderOrIsNotDeletedKeepsSaying) {
  struct Row {
    const char* behaviour;
    std::string readBack;      // the list after the creation
    const char* deleteAnswer;  // nullptr: no deletion may be sent
    const char* state;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"the new recording is not on the list",
       myList({{"r8", "Le Journal", "2026-01-08 20:05", 5700, 300, 1200}}), nullptr, "failed",
       "n'apparaît pas dans vos enregistrements"},
      {"the deletion answers success false",
       myList({{"r8", "Le Journal", "2026-01-08 20:05", 5700, 300, 1200},
               {"r9", "Le Journal", "2026-01-08 20:50", 5700, 300, 1200}}),
       R"({"success":false})", "done", "n'a pas pu être supprimé"},
  };
  for (const auto& row : rows) {
    Harness h;
    offerTheMove(h);
    h.app.command("rebookMoved", R"({"key":"r8"})");
    h.answer(rightsReq(), kRightsOk);
    h.fireTimers();
    h.answerNext(R"({"success":true})");
    h.answer(myListReq(), row.readBack);
    // In the row without a deletion answer, the check on the pending list that follows proves that
    // no deletion was sent.
    if (row.deleteAnswer) {
      EXPECT_EQ(h.answerNext(row.deleteAnswer).method, "DELETE");
    }
    EXPECT_TRUE(h.ports.pending.empty()) << row.behaviour;
    const Json offer = h.snap()["series"]["renewal"]["moved"][0];
    EXPECT_EQ(offer["state"], row.state) << row.behaviour;
    EXPECT_NE(offer["message"].get<std::string>().find(row.message), std::string::npos)
        << row.behaviour << ": " << offer["message"];
  }
}

// While one booking runs, the renewal search, the offer and the ordinary plan wait their turn.
TEST(SeriesRenewal, OneExecutionAtATime) {
  Harness h;
  offerTheMove(h);
  h.app.command("rebookMoved", R"({"key":"r8"})");
  h.answer(rightsReq(), kRightsOk);  // now waiting for its pause
  // Both commands come while the rebooking waits for its timer. They are answered with a message
  // asking to try again, send no request and leave the status as it was. Two executions at once
  // could create the same recording twice.
  h.app.command("renewSeries", "{}");
  h.app.command("bookRenewal", "{}");
  Json s = h.snap();
  EXPECT_EQ(s["series"]["renewal"]["message"],
            "Une programmation est déjà en cours : attendez qu'elle se termine, puis réessayez.");
  EXPECT_EQ(s["series"]["renewal"]["status"], "ready") << "no second evaluation started";
  EXPECT_TRUE(h.ports.pending.empty()) << "nothing asked beside the running one";
  h.fireTimers();
  h.answerNext(R"({"success":true})");
  // The new recording comes first in this list, before the old one: it is found by what it is, not
  // by its place.
  h.answer(myListReq(), myList({{"r9", "Le Journal", "2026-01-08 20:50", 5700, 300, 1200},
                                {"r8", "Le Journal", "2026-01-08 20:05", 5700, 300, 1200}}));
  h.answerNext(R"({"success":true})");
  EXPECT_EQ(h.snap()["series"]["renewal"]["moved"][0]["state"], "done");
  // Free again: the search may start.
  h.app.command("renewSeries", "{}");
  EXPECT_EQ(h.snap()["series"]["renewal"]["status"], "checking");
}

// The offer was made in the morning and clicked in the evening: the recordings and the clock are
// read again, so the broadcast that started meanwhile and the one the renewer booked meanwhile
// are not booked.
TEST(SeriesRenewal, BookingAnOfferReadsTheRecordingsAndTheClockAgain) {
  // Three evenings are offered at 10:00. When the click comes, one has started, one has been
  // booked elsewhere and one is still free, so a single creation must follow.
  Harness h;
  h.ports.storage["velmo_series"] = kJournalPlan;
  startWithPlans(h);
  const std::string search = searchWith({{"2026-01-05 20:05", "2026-01-05 21:40"},
                                         {"2026-01-06 20:05", "2026-01-06 21:40"},
                                         {"2026-01-07 20:05", "2026-01-07 21:40"}},
                                        "2026-01-12 00:00");
  h.answer(myListReq(), myList({}));
  h.answer(quotaReq(), quotaOk());
  h.answerNext(search);
  ASSERT_EQ(h.snap()["series"]["renewal"]["toBook"], 3);

  // 25 minutes after Monday's broadcast began and well before its end at 21:40. A broadcast that
  // has started counts as past, even if it is still running.
  h.ports.clock = parisMs("2026-01-05 20:30");
  h.app.command("bookRenewal", "{}");
  h.answer(myListReq(), myList({{"r6", "Le Journal", "2026-01-06 20:05", 5700, 300, 1200}}));
  h.answer(quotaReq(), quotaOk());
  h.answerNext(search);
  Json s = h.snap();
  EXPECT_EQ(fates(s["series"]["renewal"]["plans"][0]["lines"]),
            (std::vector<std::string>{"past", "already_booked", "to_book"}));
  const std::int64_t at = parisSeconds("2026-01-07 20:05");
  h.answer(guideReq("1", at - at % 21600),
           guideWith({{"j7", "Le Journal", "2026-01-07 20:05", "2026-01-07 21:40"}}));
  h.answer(rightsReq(), kRightsOk);
  h.fireTimers();
  h.answer(createReq(R"({"diffusion_id":"j7","margin_before":300,"margin_after":1200})"),
           R"({"success":true})");
  // Nothing follows the creation: reading the list back is part of a move, where a deletion
  // depends on it, and not of an ordinary booking.
  EXPECT_TRUE(h.ports.pending.empty()) << "one creation only";
  EXPECT_EQ(h.snap()["series"]["renewal"]["status"], "booked");
}

TEST(SeriesRenewal, EveryProfileWithSomethingToBookIsBooked) {
  Harness h;
  h.ports.storage["velmo_series"] =
      R"([{"kind":"horaire","profile":"p1","channelId":"1","channelName":"TF1","title":"","after":"10:00","before":"11:00","weekdays":[2]},
          {"kind":"horaire","profile":"p2","channelId":"1","channelName":"TF1","title":"","after":"12:00","before":"13:00","weekdays":[2]}])";
  h.app.start();
  h.answer(loginReq(), loginOk(R"([{"id":"p1","username":"Léa","url":"u/%d"},
                                   {"id":"p2","username":"Tom","url":"u/%d"}])"));
  h.answer(servicePlanReq(), servicePlanOk());
  // Plans by time range need no search, so two kinds of answer are enough here: the quota, and an
  // empty list for the rest. The loop leaves the order between the two profiles open.
  while (!h.ports.pending.empty()) {
    const std::string url = h.ports.pending.front().request.url;
    h.answerNext(url.find("quota") != std::string::npos ? quotaOk() : myList({}));
  }
  ASSERT_EQ(h.snap()["series"]["renewal"]["toBook"], 4);  // two Tuesdays each

  h.app.command("bookRenewal", "{}");
  std::vector<std::string> createdFor;
  // Timers are fired only when no request is waiting, so each pause ends after the answers before
  // it have been taken in. The run stops when both lists are empty, or after 40 steps if the work
  // never ended.
  for (int guard = 0; guard < 40 && !(h.ports.pending.empty() && h.ports.timers.empty()); ++guard) {
    if (h.ports.pending.empty()) {
      h.fireTimers();
      continue;
    }
    // Copied, not referenced, because its headers are still read below and answering a request may
    // take it out of the pending list.
    const HttpRequest next = h.ports.pending.front().request;
    const std::string url = next.url;
    if (url.find("quota") != std::string::npos) {
      h.answerNext(quotaOk());
    } else if (url.find("my_list") != std::string::npos) {
      h.answerNext(myList({}));
    } else if (url.find("rights") != std::string::npos) {
      h.answerNext(kRightsOk);
    } else {
      // Whatever is not a quota, list or rights request is taken as a creation. The profile is
      // read from its header: a booking sent under the wrong profile would land among someone
      // else's recordings.
      for (const auto& [name, value] : next.headers)
        if (name == "X-OQEE-Profile") createdFor.push_back(value);
      h.answerNext(R"({"success":true})");
    }
  }
  // All the bookings of the first profile are made before those of the second, two for each.
  EXPECT_EQ(createdFor, (std::vector<std::string>{"p1", "p1", "p2", "p2"}));
  EXPECT_EQ(h.snap()["series"]["renewal"]["status"], "booked");
}

// All four recordings are over by 5 January, and their titles carry different episode marks, yet
// they count as one series. Keeping two leaves o3 and o4, so o1 and o2 go, oldest first.
TEST(SeriesRenewal, KeepingTheNewestTwoDeletesExactlyTheOlderRecordedOnes) {
  Harness h;
  h.ports.storage["velmo_series"] =
      R"([{"kind":"programme","profile":"p1","channelId":"1","channelName":"TF1","title":"Le Journal","after":"20:05","before":"21:40","keep":2}])";
  startWithPlans(h);
  h.answer(myListReq(), myList({{"o1", "Le Journal - S1E1", "2025-12-29 20:05", 5700, 300, 1200},
                                {"o2", "Le Journal - S1E2", "2025-12-30 20:05", 5700, 300, 1200},
                                {"o3", "Le Journal - S1E3", "2025-12-31 20:05", 5700, 300, 1200},
                                {"o4", "Le Journal - S1E4", "2026-01-01 20:05", 5700, 300, 1200}}));
  h.answer(quotaReq(), quotaOk());
  while (!h.ports.pending.empty()) h.answerNext(searchWith({}, "2026-01-12 00:00"));
  Json s = h.snap();
  const Json& deletions = s["series"]["renewal"]["plans"][0]["deletions"];
  ASSERT_EQ(deletions.size(), 2u);
  EXPECT_EQ(deletions[0]["label"], "lundi 29 décembre 2025 (20:05)");
  EXPECT_EQ(deletions[0]["reason"],
            "Supprimé : la série garde ses 2 enregistrements les plus récents");
  // Deletions wait for this command just as bookings do, and the list is read again first, so what
  // is deleted follows the recorder's present state. It works even though the search finds nothing
  // to book.
  h.app.command("bookRenewal", "{}");
  h.answer(myListReq(), myList({{"o1", "Le Journal - S1E1", "2025-12-29 20:05", 5700, 300, 1200},
                                {"o2", "Le Journal - S1E2", "2025-12-30 20:05", 5700, 300, 1200},
                                {"o3", "Le Journal - S1E3", "2025-12-31 20:05", 5700, 300, 1200},
                                {"o4", "Le Journal - S1E4", "2026-01-01 20:05", 5700, 300, 1200}}));
  h.answer(quotaReq(), quotaOk());
  h.answerNext(searchWith({}, "2026-01-12 00:00"));  // one search: the tolerance's window
  std::vector<std::string> deleted;
  h.fireTimers();
  while (!h.ports.pending.empty()) {
    const HttpRequest r = h.answerNext(R"({"success":true})");
    EXPECT_EQ(r.method, "DELETE");
    // The recording's id is the last part of the address, after the final slash.
    deleted.push_back(r.url.substr(r.url.rfind('/') + 1));
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(h.snap()["series"]["renewal"]["message"], "2 anciens enregistrements supprimés.");
}

// ---- The stored list ------------------------------------------------------------------------

TEST(SeriesStorage, ASaveTheBrowserRefusesIsToldAndNotShown) {
  Harness h;
  h.startLoggedIn();
  // Set after the login, so only the save made by the import is refused.
  h.ports.refuseWrites = true;
  const std::string file =
      R"({"format":"velmo-series","version":1,"plans":)" + std::string(kJournalPlan) + "}";
  h.app.command("importSeries", js::dumpJson(Json::object({{"text", file}})));
  Json s = h.snap();
  EXPECT_EQ(s["series"]["importMessage"]["error"], true);
  EXPECT_NE(
      s["series"]["importMessage"]["text"].get<std::string>().find("n'a pas pu être enregistrée"),
      std::string::npos);
  EXPECT_EQ(s["series"]["plans"].size(), 0u) << "the list shown is the list kept";
}

TEST(SeriesStorage, AnUnreadableListWhoseCopyCannotBeKeptIsNeverWrittenOver) {
  // The unreadable text now exists in one place only, since the copy was refused. Any later save
  // to that key would destroy it.
  Harness h;
  h.ports.storage["velmo_series"] = "{texte abîmé";
  h.ports.refuseWrites = true;
  startWithPlans(h);
  // Writing works again from here, so the import below is turned down to protect the old text, not
  // because the browser refuses it.
  h.ports.refuseWrites = false;
  const std::string file =
      R"({"format":"velmo-series","version":1,"plans":)" + std::string(kJournalPlan) + "}";
  h.app.command("importSeries", js::dumpJson(Json::object({{"text", file}})));
  EXPECT_EQ(h.ports.storage["velmo_series"], "{texte abîmé");
  EXPECT_EQ(h.snap()["series"]["importMessage"]["error"], true);
}

TEST(SeriesStorage, SettingsOfASavedSeriesAreChangedWithinTheirLimits) {
  Harness h;
  h.startLoggedIn();
  const std::string file =
      R"({"format":"velmo-series","version":1,"plans":)" + std::string(kJournalPlan) + "}";
  h.app.command("importSeries", js::dumpJson(Json::object({{"text", file}})));
  const std::string id = h.snap()["series"]["plans"][0]["id"];
  // Only the settings named here change; the margin after keeps its 20 minutes, as the checks
  // below confirm.
  h.app.command("updateSeries", js::dumpJson(Json::object({{"id", id},
                                                           {"margeBefore", 10},
                                                           {"keep", 3},
                                                           {"newEpisodesOnly", true},
                                                           {"endsOn", "2026-03-01"},
                                                           {"paused", true}})));
  Json plan = h.snap()["series"]["plans"][0];
  EXPECT_EQ(plan["margeBefore"], 10);
  EXPECT_EQ(plan["keep"], 3);
  EXPECT_EQ(plan["paused"], true);
  EXPECT_EQ(plan["schedule"],
            "Programme vers 20:05 à ± 15 min sur TF1, chaque diffusion, jusqu'au 01/03/2026, "
            "garde les 3 plus récents, nouveaux épisodes seulement (en pause)");
  EXPECT_EQ(series::readPlans(h.ports.storage["velmo_series"]).plans[0].keep, 3);
  // Each change has a single wrong value: a margin of 61 minutes, a date not written
  // year-month-day, a negative count, and text where true or false is needed.
  for (const char* bad : {R"({"margeAfter":61})", R"({"endsOn":"1er mars"})", R"({"keep":-1})",
                          R"({"paused":"oui"})"}) {
    Json change = Json::parse(bad);
    // The real id is added so that the series is found and the refusal can come only from the
    // value.
    change["id"] = id;
    h.app.command("updateSeries", js::dumpJson(change));
    EXPECT_EQ(h.snap()["series"]["plans"][0]["margeAfter"], 20) << bad;
    EXPECT_EQ(h.snap()["series"]["plans"][0]["keep"], 3) << bad;
  }
}

// A text that cannot be read in full is copied whole under a second key. This covers broken JSON,
// a format version newer than the one known, and a list with one bad plan.
TEST(SeriesStorage, AnUnreadableListIsReportedAndItsTextKept) {
  struct Row {
    const char* why;
    const char* stored;
    // How many plans are still shown. In the last row the first plan has nothing but its kind and
    // is left out, while the second is kept though it has no title, weekdays or margins.
    std::size_t plans;
  } rows[] = {
      {"not JSON", "{pas du json", 0},
      {"a newer format", R"({"format":"velmo-series","version":9,"plans":[]})", 0},
      {"one plan broken",
       R"([{"kind":"programme"},{"kind":"horaire","profile":"p1","channelId":"1","channelName":"TF1","after":"10:00","before":"11:00"}])",
       1},
  };
  for (const auto& row : rows) {
    Harness h;
    h.ports.storage["velmo_series"] = row.stored;
    startWithPlans(h);
    while (!h.ports.pending.empty()) h.answerNext(R"({"success":false})");
    Json s = h.snap();
    EXPECT_FALSE(s["series"]["problem"].get<std::string>().empty()) << row.why;
    EXPECT_EQ(s["series"]["hasDamagedCopy"], true) << row.why;
    EXPECT_EQ(s["series"]["plans"].size(), row.plans) << row.why;
    // The copy is the text exactly as it was stored, including the plans that could be read, so
    // nothing is lost when the list is next saved.
    EXPECT_EQ(h.ports.storage["velmo_series_damaged"], row.stored) << row.why;
    // The copy can be downloaded, then forgotten.
    h.app.command("exportDamagedSeries", "{}");
    EXPECT_EQ(h.snap()["series"]["download"]["text"], row.stored) << row.why;
    // Forgetting removes the stored copy and clears the message with it, as the message is about
    // that copy.
    h.app.command("forgetDamagedSeries", "{}");
    EXPECT_EQ(h.ports.storage.count("velmo_series_damaged"), 0u) << row.why;
    EXPECT_EQ(h.snap()["series"]["problem"], "") << row.why;
  }
}

TEST(SeriesStorage, ASecondUnreadableTextIsKeptBesideTheFirst) {
  Harness h;
  h.ports.storage["velmo_series"] = "deuxième texte abîmé";
  h.ports.storage["velmo_series_damaged"] = "premier texte abîmé";
  startWithPlans(h);
  // Both texts must end up under the one key. Replacing the first with the second would lose plans
  // that the user may not have downloaded yet.
  const std::string kept = h.ports.storage["velmo_series_damaged"];
  EXPECT_NE(kept.find("premier texte abîmé"), std::string::npos);
  EXPECT_NE(kept.find("deuxième texte abîmé"), std::string::npos);
}

TEST(SeriesStorage, ImportExportAndDelete) {
  Harness h;
  h.startLoggedIn();
  // The array is never closed, so the import is refused as a whole and the list stays empty.
  h.app.command("importSeries", R"({"text":"[1,2"})");
  Json s = h.snap();
  EXPECT_EQ(s["series"]["importMessage"]["error"], true);
  EXPECT_EQ(s["series"]["plans"].size(), 0u);

  const std::string file =
      R"({"format":"velmo-series","version":1,"plans":)" + std::string(kJournalPlan) + "}";
  h.app.command("importSeries", js::dumpJson(Json::object({{"text", file}})));
  s = h.snap();
  EXPECT_EQ(s["series"]["importMessage"]["error"], false);
  EXPECT_EQ(s["series"]["importMessage"]["text"], "1 série importée.");
  ASSERT_EQ(s["series"]["plans"].size(), 1u);
  EXPECT_EQ(s["series"]["plans"][0]["schedule"],
            "Programme vers 20:05 à ± 15 min sur TF1, chaque diffusion");

  h.app.command("exportSeries", "{}");
  s = h.snap();
  const Json download = s["series"]["download"];
  EXPECT_EQ(download["name"], "velmo-series.json");
  EXPECT_EQ(series::readPlans(download["text"].get<std::string>()).plans.size(), 1u);
  // The page reports a download as taken by its sequence number, which says which one is meant.
  // The download then leaves the snapshot, so it is not offered again.
  h.app.command("downloadTaken",
                R"({"sequence":)" + std::to_string(download["sequence"].get<int>()) + "}");
  EXPECT_TRUE(h.snap()["series"]["download"].is_null());

  const std::string id = s["series"]["plans"][0]["id"];
  h.app.command("deleteSeries", R"({"id":")" + id + R"("})");
  EXPECT_EQ(h.snap()["series"]["plans"].size(), 0u);
  EXPECT_EQ(series::readPlans(h.ports.storage["velmo_series"]).plans.size(), 0u);
}

// ---- Calendar -------------------------------------------------------------------------------

TEST(SeriesCalendar, OneEventPerRecordingWithItsChannel) {
  Harness h;
  h.startLoggedIn();
  // The list has to be read before the calendar is asked for: the calendar is made from the
  // recordings already received, and the text is in the very next snapshot.
  h.app.command("getOQEERecords", "{}");
  // Recorded last week: past, so left out, as the renewer's calendar does.
  h.answer(myListReq(), myList({{"r1", "Le Journal", "2026-01-06 20:05", 5700, 300, 1200},
                                {"r0", "Vieux film", "2025-12-29 20:05", 5700, 300, 1200},
                                {"r2", "", "2026-01-07 10:00", 3600, 0, 0}}));
  h.app.command("downloadCalendar", "{}");
  const std::string text = h.snap()["series"]["download"]["text"];
  // Counts the places where a text occurs, moving on by one character after each find. An exact
  // count shows both that an event is there and that it is not written twice.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("BEGIN:VEVENT"), 2u);
  EXPECT_EQ(count("UID:recording-r1@velmo"), 1u);
  EXPECT_EQ(count("LOCATION:TF1"), 2u);
  EXPECT_EQ(count("SUMMARY:Le Journal"), 1u);
  EXPECT_EQ(count("Vieux film"), 0u);
  // From the margin before to the margin after, Paris times.
  EXPECT_EQ(count("DTSTART;TZID=Europe/Paris:20260106T200000"), 1u);
  // 20:05 plus 5700 seconds is 21:40, and the margin of 1200 seconds brings it to 22:00. The start
  // is 20:05 less 300 seconds, which is 20:00.
  EXPECT_EQ(count("DTEND;TZID=Europe/Paris:20260106T220000"), 1u);
}

}  // namespace
}  // namespace velmo::core::test
