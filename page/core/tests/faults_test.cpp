// What goes wrong for an unlucky user: a plan after midnight, odd items in an answer, a peer
// that never answers, a search service that is down, a free slot followed by the reminder
// offer, a spinner's old text, a key press reaching a closed dialog, a fault inside the core.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "fake_ports.h"

namespace velmo::core::test {
namespace {

// Looks through the whole console since the app was built, not just the latest line.
bool logged(const Harness& h, std::string_view part) {
  return std::any_of(h.ports.console.begin(), h.ports.console.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// ---- A time range after midnight ------------------------------------------------------------

TEST(TimeRange, KeepsTheClickedProgrammesOwnDay) {
  // Each expected range is the programme widened by 5 minutes before and 20 after: 00:30 to 01:15
  // becomes 00:25 to 01:35. In the third row 00:03 minus 5 minutes falls on the evening before, so
  // the task's date changes with it.
  struct Row {
    const char* start;
    const char* end;
    // The two ticked days (the chosen one and the day after): first task's range.
    const char* taskStart;
    const char* taskEnd;
    const char* occurrence;
    const char* why;
  } rows[] = {
      {"2026-01-07 00:30", "2026-01-07 01:15", "2026-01-07 00:25", "2026-01-07 01:35",
       "mercredi 7 janvier 2026 (00:25)", "a programme after midnight stays on its own day"},
      {"2026-01-06 20:00", "2026-01-06 21:00", "2026-01-06 19:55", "2026-01-06 21:20",
       "mardi 6 janvier 2026 (19:55)", "an evening programme is unchanged"},
      {"2026-01-07 00:03", "2026-01-07 00:40", "2026-01-06 23:58", "2026-01-07 01:00",
       "mardi 6 janvier 2026 (23:58)", "the margin reaches back over midnight"},
  };
  for (const auto& row : rows) {
    Harness h;
    // The chosen date is 6 January in every row, even where the programme itself starts on the
    // 7th; that gap is what the test is about.
    h.chooseInTheNight({{"p", row.start, row.end}}, {"p"});
    h.app.command("showTypeEnregistrement", "{}");
    h.app.command("setTypeEnregistrement", R"({"type":"horaire"})");
    // Only the following day is toggled, yet two tasks are expected: the chosen day counts as
    // ticked from the outset.
    h.app.command("toggleRecurrence", R"({"index":1})");
    h.app.command("beforeProgrammer", "{}");
    Json s = h.snap();
    // Asserted, not just expected, because the lines below index both tasks.
    ASSERT_EQ(s["enregistrementsToDo"].size(), 2u) << row.why;
    const Json& first = s["enregistrementsToDo"][0];
    EXPECT_EQ(first["start"], parisSeconds(row.taskStart)) << row.why;
    EXPECT_EQ(first["end"], parisSeconds(row.taskEnd)) << row.why;
    EXPECT_EQ(first["occurrence"], row.occurrence) << row.why;
    // The summary names the same day as the task.
    EXPECT_EQ(s["enregistrementDetails"]["start"], parisMs(row.taskStart)) << row.why;
    // A plain 86400 seconds is right here because Paris has no clock change in January.
    EXPECT_EQ(s["enregistrementsToDo"][1]["start"], parisSeconds(row.taskStart) + 86400) << row.why;
  }
}

// ---- Odd items in an answer ------------------------------------------------------------------

TEST(OddItems, AGuideEntryWithoutLiveIsLeftOutAndLogged) {
  // The second of three entries lacks "live". The other two must keep their order, and the log
  // counts entries from 1, hence "Guide entry 2".
  Harness h;
  h.startLoggedIn();
  h.choose(0, "2026-01-06", kNight);
  h.answer(guideReq("1", k0106At19),
           R"({"success":true,"result":{"entries":[
               {"live":{"id":"a","title":"A","start":1767722400,"end":1767726000}},
               {"pictures":{"main":"x"}},
               {"live":{"id":"c","title":"C","start":1767726000,"end":1767729600}}]}})");
  Json s = h.snap();
  ASSERT_EQ(s["oqee"]["programmes"].size(), 2u);
  EXPECT_EQ(s["oqee"]["programmes"][1]["diffusion_id"], "c");
  EXPECT_EQ(s["modals"]["error"]["show"], false);
  EXPECT_TRUE(logged(h, "Guide entry 2 skipped"));
}

// The faulty recording comes first, so the test also shows that reading goes on after it. It is
// number 1 in the log, while the intact one moves up to index 0 of the snapshot.
TEST(OddItems, ARecordingWithANullMarginIsLeftOutAndTheRestShown) {
  Harness h;
  h.startLoggedIn();
  h.app.command("getOQEERecords", "{}");
  h.answer(myListReq(), R"({"success":true,"result":[{"key":"records_incoming","records":[
      {"type":"record","record":{"id":"odd","start_time":1767726000,"duration":60,"margin_before":null,"margin_after":0}},
      {"type":"record","record":{"id":"ok","start_time":1767729600,"duration":60,"margin_before":0,"margin_after":0}}]}]})");
  Json s = h.snap();
  ASSERT_EQ(s["oqee"]["records"].size(), 1u);
  EXPECT_EQ(s["oqee"]["records"][0]["id"], "ok");
  EXPECT_EQ(s["modals"]["error"]["show"], false);
  EXPECT_TRUE(logged(h, "Recording 1 of records_incoming skipped"));
}

// ---- A peer that never answers ---------------------------------------------------------------

TEST(NoAnswer, EveryWaitEndsWithItsMessageAtTheTimeOut) {
  // Each row brings the app to a different wait, then lets the time-outs fire without any answer.
  // What must hold afterwards is the same for each: no spinner, no loading flag left on, and a
  // message fitting the wait.
  struct Row {
    const char* what;
    std::function<void(Harness&)> leadUp;  // ends with one request pending for ever
    const char* message;                   // empty: no dialog
  } rows[] = {
      {"quota",
       [](Harness& h) {
         h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}, {"a"});
         // The quota request is left unanswered on purpose; the other rows stop in the same way at
         // their last command.
         h.app.command("beforeProgrammer", "{}");
       },
       "Le quota d'enregistrement n'a pas pu être lu : Free TV (OQEE) ne répond pas ou sa "
       "réponse est illisible. Réessayez dans un instant."},
      {"deletion",
       [](Harness& h) {
         h.startLoggedIn();
         h.app.command("getOQEERecords", "{}");
         h.answer(myListReq(), R"({"success":true,"result":[{"key":"records_old","records":[
             {"type":"record","record":{"id":"r","start_time":1767726000,"duration":60,"margin_before":0,"margin_after":0}}]}]})");
         h.app.command("toggleSelectedRecord", R"({"index":0})");
         // removeRecords does nothing while its dialog is closed (see ClosedDialogs), so the
         // dialog has to be opened first.
         h.app.command("openModal", R"({"name":"remove_records"})");
         h.app.command("removeRecords", "{}");
       },
       // The interrupted deletion reloads the list, whose wait ends the same way last.
       "La liste de vos enregistrements n'a pas pu être chargée : Free TV (OQEE) ne répond pas "
       "ou sa réponse est illisible."},
      {"reminder",
       [](Harness& h) {
         // Put in storage before chooseInTheNight() starts the app, as if left there by an earlier
         // visit.
         h.ports.storage["velmo_email"] = "lea@example.test";
         h.ports.storage["velmo_code"] = "A1D4";
         h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}, {"a"});
         h.bookOneOff();
         h.app.command("notifyMe", "{}");
       },
       "Le service de rappel ne répond pas ou sa réponse est illisible. Réessayez dans un "
       "instant."},
      {"guide",
       [](Harness& h) {
         h.startLoggedIn();
         h.choose(0, "2026-01-06", kNight);
       },
       "Le guide des programmes n'a pas pu être chargé : le serveur ne répond pas."},
      {"search",
       [](Harness& h) {
         h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}, {"a"});
         h.app.command("showTypeEnregistrement", "{}");
         // Choosing this type starts the search for other broadcasts. Its failure is told by the
         // searchUnreachable flag and not by a dialog.
         h.app.command("setTypeEnregistrement", R"({"type":"programme"})");
       },
       ""},
  };
  for (const auto& row : rows) {
    Harness h;
    row.leadUp(h);
    ASSERT_FALSE(h.ports.pending.empty()) << row.what;
    // Each awaited request has its time-out, at the configured length.
    EXPECT_TRUE(std::any_of(h.ports.timers.begin(), h.ports.timers.end(), [](const auto& t) {
      // testSettings() sets no time-out, so this is the default that TheTimeOutIsASetting checks.
      return t.second == 30000;
    })) << row.what;
    // The error report of a guide failure is not awaited: answer it, then let time pass.
    // A wait may start another (a deletion reloads the list): let time pass until none is left.
    for (int round = 0; round < 3; ++round) h.fireAllTimers();
    // Works on a copy, since completing a request may add to the queue. Firing a time-out does not
    // remove its request from `pending`, so the requests given up are still listed here; the
    // filter picks out the error report alone.
    for (auto& sent : std::vector<Sent>(h.ports.pending.begin(), h.ports.pending.end()))
      if (sent.request.method == "POST" && sent.request.body &&
          sent.request.body->find("error_log") != std::string::npos)
        h.app.httpCompleted(sent.id, 200, "{}");
    Json s = h.snap();
    EXPECT_EQ(s["modals"]["spinner"]["show"], false) << row.what;
    for (const char* flag : {"programmes", "programmer", "oqeeRecords", "searchSame"})
      EXPECT_EQ(s["loading"][flag], false) << row.what << " " << flag;
    if (*row.message) {
      EXPECT_EQ(s["modals"]["error"]["show"], true) << row.what;
      // A substring is enough, so the dialog may carry more text around the expected sentence.
      EXPECT_NE(s["modals"]["error"]["message"].get<std::string>().find(row.message),
                std::string::npos)
          << row.what << ": " << s["modals"]["error"]["message"];
    } else {
      EXPECT_EQ(s["modals"]["error"]["show"], false) << row.what;
      EXPECT_EQ(s["searchUnreachable"], true) << row.what;
    }
    // A late answer after the time-out changes nothing.
    const std::string before = h.app.snapshotJson();
    // Requests that timed out are still in `pending`, which makes them available as late answers.
    // The whole snapshot is compared, so a change to any field in it would show.
    for (const auto& sent : std::vector<Sent>(h.ports.pending.begin(), h.ports.pending.end()))
      h.app.httpCompleted(sent.id, 200, R"({"success":true})");
    EXPECT_EQ(h.app.snapshotJson(), before) << row.what;
  }
}

TEST(NoAnswer, TheTimeOutIsASetting) {
  // Only the first value is accepted. A number written as text, a negative number and a missing
  // field all fall back to 30000 instead of failing.
  EXPECT_EQ(settingsFromJson(R"({"requestTimeoutMs":5000})").requestTimeoutMs, 5000);
  EXPECT_EQ(settingsFromJson(R"({"requestTimeoutMs":"5000"})").requestTimeoutMs, 30000);
  EXPECT_EQ(settingsFromJson(R"({"requestTimeoutMs":-1})").requestTimeoutMs, 30000);
  EXPECT_EQ(settingsFromJson("{}").requestTimeoutMs, 30000);
}

// ---- The search service down -----------------------------------------------------------------

const HttpRequest kSearchA("GET",
                           "https://search.test/api/?channel=TF1&searchType=same&search="
                           "Programme%20a&after=20%3A00&before=21%3A00");
// "after" and "before" are the programme's own start and end in Paris time, with the colon escaped
// as %3A. The title is the one guideOk() makes from the id "b".
const HttpRequest kSearchB("GET",
                           "https://search.test/api/?channel=TF1&searchType=same&search="
                           "Programme%20b&after=21%3A00&before=22%3A00");
// A successful search with no result, as opposed to the {"success":false} that answerSearches()
// sends by default.
constexpr const char* kNothingFound = R"({"success":true,"guide":[]})";

// Two programmes are chosen so that one search can fail while the other is still running. The
// booking must reach the quota dialog all the same, with no error dialog on the way.
TEST(SearchDown, NeverInterruptsAOneOffBooking) {
  Harness h;
  h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 21:00"},
                      {"b", "2026-01-06 21:00", "2026-01-06 22:00"}},
                     {"a", "b"});
  h.app.command("openMarges", "{}");
  h.app.command("confirmMarges", "{}");
  h.fail(kSearchA);
  // Two requests left prove that the failed search cancelled neither its sibling nor the quota
  // request.
  ASSERT_EQ(h.ports.pending.size(), 2u);  // the quota, and the other chosen programme's search
  h.answerSearches(kNothingFound);
  EXPECT_EQ(h.snap()["modals"]["error"]["show"], false);
  h.answer(quotaReq(), quotaOk());
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["quota"]["show"], true);
  EXPECT_EQ(s["modals"]["error"]["show"], false);
}

// The same failure as above, but in a recurring plan, where the search results matter to the user:
// it is shown by a flag, the results of the other search are kept, and a retry is possible.
TEST(SearchDown, ARecurringPlanTellsItInTheCardAndCanTryAgain) {
  Harness h;
  h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 21:00"},
                      {"b", "2026-01-06 21:00", "2026-01-06 22:00"}},
                     {"a", "b"});
  h.app.command("showTypeEnregistrement", "{}");
  h.app.command("setTypeEnregistrement", R"({"type":"programme"})");
  h.fail(kSearchA);
  // The search service gives milliseconds, unlike the guide's seconds: 1767902400000 is 8 January
  // 2026 at 21:00 in Paris, the same instant as startFormatted.
  h.answer(
      kSearchB,
      R"({"success":true,"guide":[{"startFormatted":"2026-01-08 21:00","endFormatted":"2026-01-08 22:00","title":"Programme b","startTimestamp":1767902400000,"endTimestamp":1767906000000}]})");
  Json s = h.snap();
  EXPECT_EQ(s["searchUnreachable"], true);
  EXPECT_EQ(s["modals"]["error"]["show"], false);
  EXPECT_EQ(s["loading"]["searchSame"], false);
  EXPECT_EQ(s["similarPrograms"].size(), 1u);  // what the answered search found is shown
  h.app.command("retrySearch", "{}");
  EXPECT_EQ(h.snap()["loading"]["searchSame"], true);
  h.answerSearches(kNothingFound);
  s = h.snap();
  // A retry that is answered clears the flag even though it finds nothing: an empty result is not
  // an unreachable service.
  EXPECT_EQ(s["searchUnreachable"], false);
  EXPECT_EQ(s["loading"]["searchSame"], false);
  EXPECT_TRUE(h.ports.pending.empty());
}

// ---- The free slot and the reminder offer ----------------------------------------------------

TEST(FreeSlot, FromContinuerToTasksAndNoReminderOffer) {
  // The tasks carry the typed times without margins. In the second row the end, 00:45, is earlier
  // than the start, 23:30, so it belongs to the next day, 7 January.
  struct Row {
    const char* start;
    const char* end;
    const char* taskStart;
    const char* taskEnd;
  } rows[] = {
      {"10:00", "11:30", "2026-01-06 10:00", "2026-01-06 11:30"},
      {"23:30", "00:45", "2026-01-06 23:30", "2026-01-07 00:45"},
  };
  for (const auto& row : rows) {
    Harness h;
    h.startLoggedIn();
    h.app.command("selectChannel", R"({"index":0})");
    h.app.command("selectDate", R"({"iso":"2026-01-06"})");
    h.app.command("selectTime", R"({"time":"Programmation d'un créneau libre"})");
    h.app.command("setFreeTime",
                  std::string(R"({"start":")") + row.start + R"(","end":")" + row.end + R"("})");
    h.app.command("setTypeEnregistrement", R"({"type":"horaire"})");  // "Continuer"
    h.app.command("beforeProgrammer", "{}");
    // The order of the answers follows the booking: the list of existing recordings, the quota,
    // the user's consent, the rights token, and then the creation of the recording.
    h.answer(myListReq(), myListEmpty());
    h.answer(quotaReq(), quotaOk());
    h.app.command("acceptQuota", "{}");
    h.answer(rightsReq(), R"({"success":true,"result":{"token":"RT"}})");
    // The creation request is sent after a pause, so the short timers must fire before it can be
    // answered. The default limit of 10000 ms leaves the 30000 ms time-outs alone.
    h.fireTimers();
    // Takes whatever request is pending without checking its fields; the test looks at the
    // resulting tasks instead.
    h.answerNext(R"({"success":true})");
    Json s = h.snap();
    ASSERT_EQ(s["enregistrementsToDo"].size(), 1u) << row.start;
    EXPECT_EQ(s["enregistrementsToDo"][0]["start"], parisSeconds(row.taskStart)) << row.start;
    EXPECT_EQ(s["enregistrementsToDo"][0]["end"], parisSeconds(row.taskEnd)) << row.start;
    EXPECT_EQ(s["enregistrementsToDo"][0]["diffusion_id"], "") << row.start;
    EXPECT_EQ(s["enregistrementsAllDone"], true) << row.start;
    // No programme from the guide: a reminder could not find it again, so none is offered.
    EXPECT_TRUE(s["possibleNotificationDates"].empty()) << row.start;
  }
}

// ---- The spinner's text ----------------------------------------------------------------------

TEST(Spinner, AWaitNeverShowsAnEarlierWaitsText) {
  Harness h;
  // Set before start(), which reads the page address. The renew link makes the app search for the
  // programme by itself, and that is the wait that has a text.
  h.ports.address = renewAddress(
      R"({"startDate":"2026-01-05","channel":"TF1","profile":"p1","program":{"title":"Programme a","before":"21","after":"20"}})");
  h.app.start();
  h.answer(loginReq(), loginOk(R"([{"id":"p1"}])"));
  h.answer(servicePlanReq(), servicePlanOk());
  EXPECT_EQ(h.snap()["modals"]["spinner"]["message"], "Recherche du programme\u2026");
  h.answerSearches(
      R"({"success":true,"guide":[{"startFormatted":"2026-01-06 20:00","endFormatted":"2026-01-06 21:00","title":"Programme a","startTimestamp":1767726000000,"endTimestamp":1767729600000}]})");
  // The guide request is now pending, and this new wait must have dropped the search's text.
  EXPECT_EQ(h.snap()["modals"]["spinner"]["message"], "");
  // The broadcast found starts on 6 January at 20:00, which lies in the slot from 19:00 to 01:00,
  // so the guide is asked for from 19:00.
  h.answer(guideReq("1", k0106At19), guideOk({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}));
  h.app.command("selectProgramme", R"({"diffusion_id":"a"})");
  h.app.command("beforeProgrammer", "{}");
  Json s = h.snap();
  EXPECT_EQ(s["modals"]["spinner"]["show"], true);  // the quota
  EXPECT_EQ(s["modals"]["spinner"]["message"], "");
}

// ---- Commands of a closed dialog -------------------------------------------------------------

TEST(ClosedDialogs, TheirCommandsDoNothing) {
  struct Row {
    const char* command;
    // The name handed to closeModal just before the command is sent.
    const char* dialog;  // opened before the command in the second half of the row
  } rows[] = {
      {"acceptQuota", "quota"},
      {"confirmMarges", "marges"},
      {"removeRecords", "remove_records"},
      {"validateCode", "check_email"},
      {"closeSuccessReminder", "success_reminder"},
  };
  for (const auto& row : rows) {
    Harness h;
    // The lines from here to the selection give every command the data it would work on: a
    // programme, an address, a code and a selected recording. The closed dialog is then the one
    // thing left to stop it.
    h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}, {"a"});
    h.app.command("setEmail", R"({"email":"lea@example.test"})");
    h.app.command("setCode", R"({"code":"A1D4"})");
    h.app.command("getOQEERecords", "{}");
    h.answer(myListReq(), R"({"success":true,"result":[{"key":"records_old","records":[
        {"type":"record","record":{"id":"r","start_time":1767726000,"duration":60,"margin_before":0,"margin_after":0}}]}]})");
    h.app.command("toggleSelectedRecord", R"({"index":0})");
    // As a keyboard user does after cancelling: the dialog is closed, the key still arrives.
    h.app.command("closeModal", std::string(R"({"name":")") + row.dialog + R"("})");
    // Taken after closeModal, so that only the effect of the command itself is compared.
    const std::string before = h.app.snapshotJson();
    h.app.command(row.command, "{}");
    EXPECT_TRUE(h.ports.pending.empty()) << row.command;
    EXPECT_EQ(h.app.snapshotJson(), before) << row.command;
  }
  // The cancelled quota dialog of a real plan: "J'accepte" reaching it runs nothing.
  Harness h;
  // Here the quota dialog has really been shown with a plan behind it, unlike in the rows above.
  // After the cancellation, accepting must neither ask for the rights token nor set the loading
  // flag.
  h.chooseInTheNight({{"a", "2026-01-06 20:00", "2026-01-06 21:00"}}, {"a"});
  h.bookOneOff();
  h.app.command("closeModal", R"({"name":"quota"})");
  h.app.command("acceptQuota", "{}");
  EXPECT_TRUE(h.ports.pending.empty());
  EXPECT_EQ(h.snap()["loading"]["programmer"], false);
}

// ---- Faults inside the core ------------------------------------------------------------------

class FaultyPorts : public FakePorts {
 public:
  using FakePorts::FakePorts;
  // Every write throws, and the key is in the message so that a test can tell which write failed.
  void storageSet(std::string_view key, std::string_view) override {
    throw std::runtime_error("storage refused " + std::string(key));
  }
  std::string pageAddress() override {
    if (addressFails) throw std::runtime_error("no address");
    return FakePorts::pageAddress();
  }
  // Off by default: an app can then get through start() and meet its first fault later, at a
  // storage write.
  bool addressFails = false;
};

TEST(Faults, ReachTheConsoleAndTheGlue) {
  // Built without Harness, which owns a plain FakePorts and could not take the throwing one.
  FaultyPorts ports(parisMs("2026-01-05 10:00"));
  App app(ports, testSettings());
  ports.addressFails = true;
  app.start();  // the address is read first: the event stops there
  // The exception must not leave start(); the app catches it and keeps its text until takeFaults()
  // collects it.
  std::string faults = app.takeFaults();
  EXPECT_NE(faults.find("no address"), std::string::npos) << faults;
  EXPECT_EQ(app.takeFaults(), "");  // handed over once
  // Asserted because back() on an empty vector is undefined.
  ASSERT_FALSE(ports.console.empty());
  EXPECT_NE(ports.console.back().find("no address"), std::string::npos);

  // Inside a sequence: the login's answer is stored, and storing throws.
  FaultyPorts later(parisMs("2026-01-05 10:00"));
  App second(later, testSettings());
  second.start();
  ASSERT_FALSE(later.pending.empty());
  // A copy, and the request stays in `pending`; the test answers it directly by its id.
  const auto login = later.pending.front();
  second.httpCompleted(login.id, 200, loginOk(R"([{"id":"p1"}])"));
  faults = second.takeFaults();
  EXPECT_NE(faults.find("storage refused oqee_token"), std::string::npos) << faults;
  // Any line will do here, since the app may have written others after the fault.
  EXPECT_TRUE(std::any_of(later.console.begin(), later.console.end(), [](const std::string& l) {
    return l.find("storage refused") != std::string::npos;
  }));
  // The page goes on: the snapshot is still a JSON object.
  EXPECT_TRUE(js::parseJson(second.snapshotJson()).value_or(Json()).is_object());
}

}  // namespace
}  // namespace velmo::core::test
