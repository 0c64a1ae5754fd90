// The series list inside the desktop host is also a file that velmo-renew reads and writes back
// into: what each side wrote survives the other, and the renewer's last run is told.
#include <gtest/gtest.h>

#include "fake_ports.h"
#include "velmo/series/saved_plan.h"

namespace velmo::core::test {
namespace {

// Hands the page the text of the series file with seriesFileRead and checks how it is merged with
// the list kept in storage. The list goes into storage first, then start() brings the page up,
// then fileRead() delivers the other side's version. When atStart is true the file's settings win
// and plans known only to the page are added; otherwise the page's own edits and deletions win.
// Episodes seen are taken over from the file in both cases.
Json plan(const std::string& title, int margeBefore, std::vector<std::string> seen) {
  return Json::object({{"kind", "programme"},
                       {"profile", "p1"},
                       {"channelId", "1"},
                       {"channelName", "TF1"},
                       {"title", title},
                       {"after", "20:05"},
                       {"before", "21:00"},
                       {"margeBefore", margeBefore},
                       {"newEpisodesOnly", true},
                       {"seenEpisodes", seen}});
}

// Without a last run the key is left out altogether, as in a list no renewer has written to yet.
std::string list(const Json& plans, const Json& lastRun = nullptr) {
  Json doc = Json::object({{"format", "velmo-series"}, {"version", 1}, {"plans", plans}});
  if (!lastRun.is_null()) doc["lastRun"] = lastRun;
  return js::dumpJson(doc);
}

// 5 January 2026, 07:30 in Paris.
const Json kRun = Json::object({{"at", 1767594600},
                                {"ok", false},
                                {"booked", 2},
                                {"deleted", 1},
                                {"failed", 1},
                                {"failures", Json::array({"« Le Journal » : quota plein"})}});

// The file's text travels as a JSON string inside the arguments, so text that is itself broken
// JSON still reaches the page whole.
void fileRead(Harness& h, const std::string& text, bool atStart) {
  h.app.command("seriesFileRead",
                js::dumpJson(Json::object({{"text", text}, {"atStart", atStart}})));
}

// The start-up with saved plans: their check starts and is left waiting.
void start(Harness& h) {
  h.app.start();
  h.answer(loginReq(), loginOk(R"([{"id":"p1","username":"Léa","url":"u/%d"}])"));
  h.answer(servicePlanReq(), servicePlanOk());
}

// Plans with the same title fall together and the last one stays, so the sizes checked below count
// titles.
std::map<std::string, series::SavedPlan> byTitle(const std::string& text) {
  std::map<std::string, series::SavedPlan> out;
  for (auto& p : series::readPlans(text).plans) out[p.title] = p;
  return out;
}

// Both sides know "Le Journal": the margin becomes the file's 10 instead of 5, while the episodes
// seen are joined, the page's S1E1 before the file's S1E2. One plan exists only in the page and
// one only in the file, which makes three.
TEST(SeriesFile, AtStartTheFileIsTheListAndWhatOnlyThisPageKeptIsAdded) {
  Harness h;
  h.ports.storage["velmo_series"] = list(
      Json::array({plan("Le Journal", 5, {"Le Journal|S1E1"}), plan("Kept here only", 5, {})}));
  start(h);
  fileRead(
      h,
      list(Json::array({plan("Le Journal", 10, {"Le Journal|S1E2"}), plan("Added by hand", 0, {})}),
           kRun),
      true);
  const auto stored = byTitle(h.ports.storage["velmo_series"]);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.at("Le Journal").margeBefore, 10);  // the file's settings
  EXPECT_EQ(stored.at("Le Journal").seenEpisodes,
            (std::vector<std::string>{"Le Journal|S1E1", "Le Journal|S1E2"}));
  EXPECT_EQ(stored.count("Kept here only"), 1u);
  EXPECT_EQ(stored.count("Added by hand"), 1u);
  // The renewer's outcome is kept in the list the page writes, and shown.
  EXPECT_EQ(series::readPlans(h.ports.storage["velmo_series"]).lastRun->booked, 2);
  const Json shown = h.snap()["series"]["lastRun"];
  // Each count picks its own singular or plural: 2 booked takes the plural, 1 deleted and 1 failed
  // the singular.
  EXPECT_EQ(shown["text"],
            "Dernier passage du renouvellement : lundi 5 janvier 2026 à 07:30 – 2 enregistrements "
            "programmés, 1 supprimé, 1 échec.");
  EXPECT_EQ(shown["failures"], Json::array({"« Le Journal » : quota plein"}));
  EXPECT_EQ(h.snap()["series"]["plans"].size(), 3u);
}

TEST(SeriesFile, AListTheRenewerWroteMeanwhileKeepsThePagesOwnChanges) {
  Harness h;
  h.ports.storage["velmo_series"] =
      list(Json::array({plan("Le Journal", 5, {}), plan("Deleted by the user", 5, {})}));
  start(h);
  // The ids are taken before anything changes, because both commands name a plan by its id and the
  // deletion changes the list.
  const Json shown = h.snap()["series"]["plans"];
  h.app.command("deleteSeries", js::dumpJson(Json::object({{"id", shown[1]["id"]}})));
  h.app.command("updateSeries",
                js::dumpJson(Json::object({{"id", shown[0]["id"]}, {"margeBefore", 15}})));
  // The renewer's write the page's write ran into: the list as it was, plus what it learned.
  fileRead(h,
           list(Json::array({plan("Le Journal", 5, {"Le Journal|S3E4"}),
                             plan("Deleted by the user", 5, {"x|S1E1"})}),
                kRun),
           false);
  const auto stored = byTitle(h.ports.storage["velmo_series"]);
  // The file still holds the deleted plan, even with a newly seen episode, and must not bring it
  // back. For the plan that stays, the margin of 15 set in the page beats the file's 5, while the
  // episode the renewer saw is added.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at("Le Journal").margeBefore, 15);
  EXPECT_EQ(stored.at("Le Journal").seenEpisodes, std::vector<std::string>{"Le Journal|S3E4"});
  EXPECT_FALSE(h.snap()["series"]["lastRun"].is_null());
}

// A file that cannot be understood must not replace or empty the page's list. Its exact text is
// stored under another key, so nothing in it is lost when the page next writes its own list.
TEST(SeriesFile, AnUnreadableFileIsKeptAsideAndTheListStays) {
  const std::pair<const char*, std::string> rows[] = {
      {"not JSON", "{pas du json"},
      {"a newer format", R"({"format":"velmo-series","version":9,"plans":[]})"},
      {"not a list", R"({"format":"autre","plans":[]})"},
  };
  for (const auto& [why, text] : rows) {
    Harness h;
    h.ports.storage["velmo_series"] = list(Json::array({plan("Le Journal", 5, {})}));
    start(h);
    fileRead(h, text, true);
    const Json s = h.snap()["series"];
    EXPECT_EQ(s["plans"].size(), 1u) << why;
    EXPECT_NE(s["problem"].get<std::string>().find("series.json"), std::string::npos) << why;
    EXPECT_EQ(h.ports.storage["velmo_series_damaged"], text) << why;
    EXPECT_TRUE(s["lastRun"].is_null()) << why;
  }
}

// The sentence is built only when the time, the success flag and the three counts all have the
// right type and no count is negative. A null on the right means that nothing is shown. The
// failures list may be absent, as it is in every row here.
TEST(SeriesFile, TheOutcomeIsToldOnlyWhenItReadsWhole) {
  const std::pair<Json, Json> rows[] = {
      {Json::object(
           {{"at", 1767594600}, {"ok", true}, {"booked", 0}, {"deleted", 0}, {"failed", 0}}),
       "Dernier passage du renouvellement : lundi 5 janvier 2026 à 07:30 – rien de nouveau à "
       "programmer, aucun échec."},
      {Json::object(
           {{"at", 1767594600}, {"ok", true}, {"booked", 1}, {"deleted", 3}, {"failed", 0}}),
       "Dernier passage du renouvellement : lundi 5 janvier 2026 à 07:30 – 1 enregistrement "
       "programmé, 3 supprimés, aucun échec."},
      {Json::object(
           {{"at", 1767594600}, {"ok", false}, {"booked", 0}, {"deleted", 0}, {"failed", 2}}),
       "Dernier passage du renouvellement : lundi 5 janvier 2026 à 07:30 – rien de nouveau à "
       "programmer, 2 échecs."},
      {Json::object({{"ok", true}, {"booked", 1}, {"deleted", 0}, {"failed", 0}}), nullptr},
      {Json::object(
           {{"at", 1767594600}, {"ok", "oui"}, {"booked", 1}, {"deleted", 0}, {"failed", 0}}),
       nullptr},
      {Json::object(
           {{"at", 1767594600}, {"ok", true}, {"booked", -1}, {"deleted", 0}, {"failed", 0}}),
       nullptr},
      {Json::object({{"at", "hier"}, {"ok", true}, {"booked", 1}, {"deleted", 0}, {"failed", 0}}),
       nullptr},
      {Json("lundi"), nullptr},
  };
  for (const auto& [run, text] : rows) {
    Harness h;
    start(h);
    fileRead(h, list(Json::array({plan("Le Journal", 5, {})}), run), true);
    const Json shown = h.snap()["series"]["lastRun"];
    // A bad last run hides only its own sentence, and the plans in the same file are not at issue
    // here.
    if (text.is_null()) {
      EXPECT_TRUE(shown.is_null()) << run.dump();
    } else {
      EXPECT_EQ(shown["text"], text) << run.dump();
    }
  }
}

TEST(SeriesFile, TheFailuresShownAreAFewLinesOfText) {
  std::string accents = "x";
  // The leading x shifts each two-byte é to an odd offset, so the 300th one covers bytes 599 and
  // 600. Keeping 600 bytes would split it, hence the 599 expected below.
  for (int i = 0; i < 400; ++i) accents += "é";  // 801 bytes, byte 600 inside a character
  Json run = kRun;
  // The number and the empty string are skipped and do not use up places. Of the six usable
  // entries the first five are kept, so "f" is dropped.
  run["failures"] = Json::array({accents, 7, "", "b", "c", "d", "e", "f"});
  Harness h;
  start(h);
  fileRead(h, list(Json::array({plan("Le Journal", 5, {})}), run), true);
  const Json failures = h.snap()["series"]["lastRun"]["failures"];
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures[0], accents.substr(0, 599));  // cut between two characters
  EXPECT_EQ(failures[1], "b");
  EXPECT_EQ(failures[4], "e");
}

// The message gives the reason for the failure and names the renewer, which depends on the file.
// An empty reason reports a write that worked and clears the message.
TEST(SeriesFile, AFailedWriteIsToldUntilAWriteSucceeds) {
  Harness h;
  h.startLoggedIn();
  h.app.command("seriesFileFailed", R"({"reason":"disque plein"})");
  const std::string told = h.snap()["series"]["fileMessage"];
  EXPECT_NE(told.find("disque plein"), std::string::npos);
  EXPECT_NE(told.find("velmo-renew"), std::string::npos);
  h.app.command("seriesFileFailed", R"({"reason":""})");
  EXPECT_EQ(h.snap()["series"]["fileMessage"], "");
  // Commands with the wrong shapes change nothing and do not stop the page.
  for (const char* bad : {R"({"reason":42})", R"({})", R"([])"}) {
    h.app.command("seriesFileFailed", bad);
    h.app.command("seriesFileRead", bad);
    EXPECT_EQ(h.snap()["series"]["fileMessage"], "") << bad;
  }
}

}  // namespace
}  // namespace velmo::core::test
