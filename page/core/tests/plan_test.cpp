// The plan built from a choice, the quota confirmation, and its execution on the recorder.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_ports.h"

namespace velmo::core::test {
namespace {

// Drives the core through a test harness from a choice of programmes to a plan, then through the
// quota dialog to the creation of each recording. A test sends commands, answers the requests it
// expects, and reads the resulting state from a snapshot. The harness holds the pending requests
// and timers, so the order of answers, pauses and commands is part of what is tested. Plans come
// in three kinds here: ticked broadcasts, a time range repeated on ticked days, and a free slot.
// The last tests cover which reminder days are offered after a plan has run.
TEST(Plan, OneOffPutsTheMarginsOnTheFirstAndLast) {
  Harness h;
  // The last argument ticks the programmes in the order b, a, c, yet the plan comes out as a, b,
  // c. The margins therefore follow broadcast time and not tick order: a gets the one before, c
  // the one after.
  h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 20:50"},
                      {"b", "2026-01-06 20:50", "2026-01-06 21:40"},
                      {"c", "2026-01-06 21:40", "2026-01-06 22:30"}},
                     {"b", "a", "c"});
  h.app.command("openMarges", "{}");
  h.app.command("confirmMarges", "{}");
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["marges"]["show"], false);
  EXPECT_EQ(s["modals"]["spinner"]["show"], true);
  ASSERT_EQ(s["enregistrementsToDo"].size(), 3u);
  // This is a reference into s, so it must not be read once s is assigned again after the quota
  // answer.
  const Json& first = s["enregistrementsToDo"][0];
  EXPECT_EQ(first["diffusion_id"], "a");
  EXPECT_EQ(first["channel_id"], 1);
  EXPECT_EQ(first["occurrence"], "mardi 6 janvier 2026 (20:00)");
  EXPECT_EQ(first["marge_before"], 300);
  EXPECT_EQ(first["marge_after"], 0);
  // The middle programme gets no margin on either side: it starts at 20:50, when a ends, and ends
  // at 21:40, when c starts.
  EXPECT_EQ(s["enregistrementsToDo"][1]["marge_before"], 0);
  EXPECT_EQ(s["enregistrementsToDo"][1]["marge_after"], 0);
  EXPECT_EQ(s["enregistrementsToDo"][2]["marge_after"], 1200);
  EXPECT_EQ(s["totalToDo"], "2h55min");  // 2h30 of programmes and 25 minutes of margins
  // The quota request is already waiting once the margins are confirmed. The spinner stays up
  // until its answer, which opens the quota dialog; 3600 seconds are shown as 1h.
  h.answer(quotaReq(), R"({"success":true,"result":{"current_use":3600,"free":360000}})");
  s = h.snap();
  EXPECT_EQ(s["modals"]["spinner"]["show"], false);
  EXPECT_EQ(s["modals"]["quota"]["show"], true);
  EXPECT_EQ(s["oqee"]["quota"]["current"], "1h");
}

// Runs the same ticks on two ranges, one inside a day and one that crosses midnight, because the
// end of the second must stay on the day after its start when it is moved to another date.
TEST(Plan, TimeRangeOnTheTickedDaysInTickOrder) {
  struct Row {
    std::string start, end;
    // Both bounds already include the margins. 20:55 less 300 seconds is 20:50, or 1767729000, and
    // 22:40 plus 1200 seconds is 23:00, or 1767736800. In the second row 00:40 becomes 01:00 on
    // the 7th, or 1767744000.
    std::int64_t taskStart, taskEnd;  // on the chosen day
  } rows[] = {
      {"2026-01-06 20:55", "2026-01-06 22:40", 1767729000, 1767736800},
      {"2026-01-06 23:30", "2026-01-07 00:40", 1767738300, 1767744000},
  };
  for (const auto& row : rows) {
    Harness h;
    h.chooseInTheNight({{"p", row.start, row.end}}, {"p"});
    h.app.command("showTypeEnregistrement", "{}");
    h.app.command("setTypeEnregistrement", R"({"type":"horaire"})");
    h.app.command("toggleRecurrence", R"({"index":5})");
    h.app.command("toggleRecurrence", R"({"index":2})");
    h.app.command("toggleRecurrence", R"({"index":0})");  // the chosen day stays ticked
    Json s = h.snap();
    EXPECT_EQ(s["selectedReccurencesIndex"], Json::array({0, 5, 2}));
    // Index 0 is the chosen day, 6 January, so 29 entries reach index 28, which is 28 days later:
    // 3 February.
    EXPECT_EQ(s["possibleRecurrences"].size(), 29u);
    EXPECT_EQ(s["possibleRecurrences"][28]["dateFormatted"], "mardi 3 février 2026");
    h.app.command("beforeProgrammer", "{}");
    s = h.snap();
    ASSERT_EQ(s["enregistrementsToDo"].size(), 3u);
    const std::int64_t day = 86400;
    // Each pair is the position in the plan and the number of days after the chosen one. The
    // second task is five days on and the third only two, since the plan keeps tick order and does
    // not sort by date.
    for (auto [i, days] : std::vector<std::pair<int, int>>{{0, 0}, {1, 5}, {2, 2}}) {
      const Json& t = s["enregistrementsToDo"][static_cast<std::size_t>(i)];
      // Adding whole days of 86400 seconds gives the same Paris time only because no clock change
      // falls between 6 and 11 January.
      EXPECT_EQ(t["start"], row.taskStart + days * day) << row.start;
      EXPECT_EQ(t["end"], row.taskEnd + days * day) << row.start;
      // A time-range task names no broadcast and carries its margins inside start and end, so the
      // separate margin field must be absent and not merely zero.
      EXPECT_EQ(t["diffusion_id"], "");
      EXPECT_FALSE(t.contains("marge_before"));
    }
    // The text shows the start with its margin: 20:55 is written as 20:50, and 23:30 as 23:25.
    EXPECT_EQ(s["enregistrementsToDo"][1]["occurrence"],
              "dimanche 11 janvier 2026 (" +
                  std::string(row.start == rows[0].start ? "20:50" : "23:25") + ")");
  }
}

// The rows share one harness, so each setFreeTime replaces the slot left by the row before.
TEST(Plan, FreeSlotSummaryAndLimit) {
  Harness h;
  h.startLoggedIn();
  h.app.command("selectChannel", R"({"index":0})");
  h.app.command("selectDate", R"({"iso":"2026-01-06"})");
  h.app.command("selectTime", R"({"time":"Programmation d'un créneau libre"})");
  // An end earlier than the start means the next day: 22:00 to 03:00 is 300 minutes, and 20:30 to
  // 20:10 is 1440 less 20, or 1420. Equal times give 0 and not a full day. An hour of one digit,
  // as in 9:30, is not accepted as a time.
  struct Row {
    const char *start, *end;
    double minutes;
    const char* endTime;
  } rows[] = {{"22:00", "03:00", 300, "03:00"},
              {"20:30", "20:10", 1420, "20:10"},
              {"10:00", "10:00", 0, "10:00"},
              {"9:30", "10:00", 0, nullptr}};
  for (const auto& row : rows) {
    h.app.command("setFreeTime",
                  std::string(R"({"start":")") + row.start + R"(","end":")" + row.end + R"("})");
    Json s = h.snap();
    EXPECT_EQ(s["totalMinutesSelectedProgrammes"], row.minutes) << row.start;
    // A null endTime marks the row where no details are expected: the field is then false, whereas
    // a slot of zero minutes still has details.
    if (row.endTime)
      EXPECT_EQ(s["enregistrementDetails"]["endTime"], row.endTime);
    else
      EXPECT_EQ(s["enregistrementDetails"], false);
  }
}

// Brings a plan of three back-to-back programmes to the point where the quota has been accepted
// and the rights request is the next one to answer.
class Execution : public ::testing::Test {
 protected:
  void SetUp() override {
    h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 20:50"},
                        {"b", "2026-01-06 20:50", "2026-01-06 21:40"},
                        {"c", "2026-01-06 21:40", "2026-01-06 22:30"}},
                       {"a", "b", "c"});
    h.app.command("openMarges", "{}");
    h.app.command("confirmMarges", "{}");
    h.answer(quotaReq(), R"({"success":true,"result":{"current_use":0,"free":360000}})");
    h.app.command("acceptQuota", "{}");
    h.answerSearches();  // the one-off path runs the similar-programme search too
  }
  // The pause before a creation: exactly one timer of 1500 ms and no request meanwhile.
  // (The requests' time-outs run beside it, far longer.)
  void pause() {
    // Request time-outs sit in the same list, so only timers of at most 10 seconds are counted. A
    // second short timer would mean that two creations had been scheduled at once.
    EXPECT_EQ(std::count_if(h.ports.timers.begin(), h.ports.timers.end(),
                            [](const auto& t) { return t.second <= 10000; }),
              1);
    EXPECT_TRUE(std::any_of(h.ports.timers.begin(), h.ports.timers.end(),
                            [](const auto& t) { return t.second == 1500; }));
    EXPECT_TRUE(h.ports.pending.empty());
    h.fireTimers();
  }
  // Builds the exact JSON text expected in a creation request. The margins are in seconds, and the
  // keys must stay in this order for the text to match.
  static std::string body(const char* id, int before, int after) {
    return std::string(R"({"diffusion_id":")") + id + R"(","margin_before":)" +
           std::to_string(before) + R"(,"margin_after":)" + std::to_string(after) + "}";
  }
  Harness h;
};

TEST_F(Execution, EachTaskInTurnWithItsOutcome) {
  Json s = h.snap();
  EXPECT_EQ(s["loading"]["programmer"], true);
  EXPECT_EQ(s["modals"]["quota"]["show"], false);
  EXPECT_EQ(h.ports.scrolls.back(), "enregistrements_todo");
  h.answer(rightsReq(), R"({"success":true,"result":{"token":"RT"}})");
  pause();
  h.answer(createReq(body("a", 300, 0)), R"({"success":true})");
  EXPECT_EQ(h.snap()["enregistrementsAllDone"], false);
  pause();
  // A refusal by the service marks only this task and the run goes on to c. The message is empty,
  // so the error shown comes from msg.
  h.answer(createReq(body("b", 0, 0)), R"({"success":false,"error":{"message":"","msg":"Quota"}})");
  pause();
  h.answer(createReq(body("c", 0, 1200)), R"({"success":true})");
  s = h.snap();
  EXPECT_EQ(s["enregistrementsToDo"][0]["done"], true);
  EXPECT_EQ(s["enregistrementsToDo"][1]["error"], "Quota");
  EXPECT_EQ(s["enregistrementsToDo"][2]["done"], true);
  // All done means that no task is left to try, not that each one succeeded: b has failed here.
  EXPECT_EQ(s["enregistrementsAllDone"], true);
  EXPECT_EQ(s["loading"]["programmer"], true);  // until a reset
  // The reminder days: the last recording ends on the 6th; today is the 5th.
  ASSERT_EQ(s["possibleNotificationDates"].size(), 2u);
  EXPECT_EQ(s["possibleNotificationDates"][0]["dateYYYYMMDD"], "2026-01-07");
  EXPECT_EQ(s["selectedNotificationDate"], "2026-01-06");
  EXPECT_EQ(s["selectedNotificationDateFormatted"], "mardi 6 janvier 2026");
}

// The success flag is the text "true" and not the boolean, which counts as a refusal. No token
// means no creation, so each task gets the error at once without a pause.
TEST_F(Execution, RefusedRightsFailEveryTaskAndSendNothing) {
  h.answer(rightsReq(), R"({"success":"true","result":{"token":"RT"}})");
  Json s = h.snap();
  for (const auto& t : s["enregistrementsToDo"])
    EXPECT_EQ(t["error"], "Erreur de la récupération des droits proxad.");
  EXPECT_EQ(s["enregistrementsAllDone"], true);
  EXPECT_TRUE(h.ports.pending.empty());
  EXPECT_TRUE(std::none_of(h.ports.timers.begin(), h.ports.timers.end(),
                           [](const auto& t) { return t.second <= 10000; }));  // no pause
}

// Unlike a refusal, a creation with no answer ends the run: a keeps its success, b gets the
// interruption message, and c gets the same one without being sent.
TEST_F(Execution, NoAnswerStopsTheRunAndFailsTheRest) {
  h.answer(rightsReq(), R"({"success":true,"result":{"token":"RT"}})");
  pause();
  h.answer(createReq(body("a", 300, 0)), R"({"success":true})");
  pause();
  h.fail(createReq(body("b", 0, 0)));
  Json s = h.snap();
  EXPECT_EQ(s["enregistrementsToDo"][0]["done"], true);
  EXPECT_EQ(s["enregistrementsToDo"][1]["error"],
            "La création des enregistrements a été interrompue : Free TV (OQEE) ne répond pas.");
  EXPECT_EQ(s["enregistrementsToDo"][2]["error"], s["enregistrementsToDo"][1]["error"]);
  EXPECT_TRUE(std::none_of(h.ports.timers.begin(), h.ports.timers.end(),
                           [](const auto& t) { return t.second <= 10000; }));  // no pause
}

// The run keeps its own tasks, so clearing the displayed plan removes neither the creations still
// to send nor their margins.
TEST_F(Execution, AResetDoesNotStopIt) {
  h.answer(rightsReq(), R"({"success":true,"result":{"token":"RT"}})");
  h.app.command("menuProgrammer", "{}");
  EXPECT_EQ(h.snap()["enregistrementsToDo"].size(), 0u);
  for (auto [id, before, after] :
       std::vector<std::tuple<const char*, int, int>>{{"a", 300, 0}, {"b", 0, 0}, {"c", 0, 1200}}) {
    pause();
    h.answer(createReq(body(id, before, after)), R"({"success":true})");
  }
  EXPECT_EQ(h.snap()["enregistrementsToDo"].size(), 0u);  // the list shown stays empty
  EXPECT_EQ(h.snap()["loading"]["programmer"], false);
}

// The days offered run from the day after the last recording back to two days before it, latest
// first, and only those later than today. With a recording on the 20th and today the 19th, the
// 21st and 20th remain. The recording's own day is preselected; when today is that day, nothing
// is.
TEST(ReminderDays, OfferedDaysDependOnToday) {
  struct Row {
    const char* today;
    std::vector<std::string> offered;
    const char* chosen;
  } rows[] = {
      {"2026-01-10 12:00", {"2026-01-21", "2026-01-20", "2026-01-19", "2026-01-18"}, "2026-01-20"},
      {"2026-01-19 12:00", {"2026-01-21", "2026-01-20"}, "2026-01-20"},
      {"2026-01-20 12:00", {"2026-01-21"}, ""},
  };
  for (const auto& row : rows) {
    // The harness takes its clock from the row, which is the only input that differs between rows.
    Harness h(parisMs(row.today));
    h.startLoggedIn();
    h.choose(0, "2026-01-20", kNight);
    h.answer(guideReq("1", static_cast<std::int64_t>(parisMs("2026-01-20 19:00") / 1000)),
             guideOk({{"last", "2026-01-20 21:00", "2026-01-20 22:00"}}));
    h.app.command("selectProgramme", R"({"diffusion_id":"last"})");
    h.bookOneOff();
    Json s = h.snap();
    ASSERT_EQ(s["enregistrementsToDo"].size(), 1u) << row.today;
    std::vector<std::string> offered;
    for (const auto& d : s["possibleNotificationDates"]) offered.push_back(d["dateYYYYMMDD"]);
    EXPECT_EQ(offered, row.offered) << row.today;
    EXPECT_EQ(s["selectedNotificationDate"], row.chosen) << row.today;
  }
}

}  // namespace
}  // namespace velmo::core::test
