// The run's write-back into the list the page also writes: what the page changed meanwhile
// survives, what the run learned is added, and a list it cannot read is left alone.
#include "list_write_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "velmo/series/saved_plan.h"

namespace velmo::renewer {
namespace {

using Ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Carries no id, so a test that needs one asks idOf or sets its own.
Ordered plan(const std::string& title, const std::string& after) {
  return Ordered{{"kind", "programme"},    {"profile", "7"},
                 {"channelId", "612"},     {"channelName", "TF1"},
                 {"title", title},         {"after", after},
                 {"before", "21:00"},      {"weekdays", Ordered::array()},
                 {"newEpisodesOnly", true}};
}

// The id the reader gives an entry. What a run learned is keyed by it, so the tests take it from
// readPlans and do not write it by hand. The entry is wrapped as a bare array, a form the reader
// accepts; at(0) throws if the entry was skipped.
std::string idOf(const Ordered& entry) {
  return velmo::series::readPlans("[" + entry.dump() + "]").plans.at(0).id;
}

std::string list(const Ordered& plans) {
  return Ordered{{"format", "velmo-series"}, {"version", 1}, {"plans", plans}}.dump();
}

const Json kLastRun{{"at", 1700000000}, {"ok", true}, {"booked", 2}};

TEST(ListWriteBack, LearnedEpisodesJoinTheirSeriesAndEverythingElseStaysAsThePageWroteIt) {
  // The two series cover both ways of matching: the first has no id and is found by the one the
  // reader gives it, the second by the id written in its entry. The unknown fields "note" and
  // "exportedBy" check that nothing is dropped, inside a plan or at the top level.
  Ordered first = plan("Urgences", "20:10");
  first["note"] = "écrit par une version plus récente";
  first["seenEpisodes"] = {"Urgences|S1E1"};
  Ordered second = plan("Journal", "13:00");
  second["id"] = "s-from-page";
  Ordered doc = Ordered::parse(list(Ordered::array({first, second})));
  doc["exportedBy"] = "velmo";
  // Three cases at once: an episode already known beside a new one, a series with no memory yet,
  // and a series no longer in the list.
  const LearnedEpisodes learned{{idOf(first), {"Urgences|S1E1", "Urgences|S1E2"}},
                                {"s-from-page", {"Journal|midi"}},
                                {"s-deleted-by-page-meanwhile", {"X|S1E1"}}};

  const MergedList merged = mergeRunIntoList(doc.dump(), learned, kLastRun);
  ASSERT_EQ(merged.error, "");
  const Ordered out = Ordered::parse(merged.text);
  ASSERT_EQ(out["plans"].size(), 2u);  // nothing comes back from a deleted series
  // S1E1 was known and stays single; S1E2 is added after it.
  EXPECT_EQ(out["plans"][0]["seenEpisodes"], Ordered({"Urgences|S1E1", "Urgences|S1E2"}));
  EXPECT_EQ(out["plans"][0]["note"], "écrit par une version plus récente");
  EXPECT_EQ(out["plans"][1]["seenEpisodes"], Ordered({"Journal|midi"}));
  EXPECT_EQ(out["exportedBy"], "velmo");
  // kLastRun has another JSON type, with its own key order, so it goes through text before the
  // comparison.
  EXPECT_EQ(out["lastRun"], Ordered::parse(kLastRun.dump()));
  // The page still reads every series of it.
  EXPECT_EQ(velmo::series::readPlans(merged.text).plans.size(), 2u);
  EXPECT_TRUE(velmo::series::readPlans(merged.text).skipped.empty());
}

TEST(ListWriteBack, TheEpisodeMemoryStaysBoundedAndDropsTheOldestFirst) {
  Ordered full = plan("Urgences", "20:10");
  Ordered seen = Ordered::array();
  // Fills the memory exactly to its limit, from E0 to E199.
  for (int i = 0; i < 200; ++i) seen.push_back("Urgences|E" + std::to_string(i));
  full["seenEpisodes"] = seen;
  const MergedList merged = mergeRunIntoList(
      list(Ordered::array({full})), {{idOf(full), {"Urgences|E5", "Urgences|new"}}}, kLastRun);
  ASSERT_EQ(merged.error, "");
  const Ordered out = Ordered::parse(merged.text)["plans"][0]["seenEpisodes"];
  ASSERT_EQ(out.size(), 200u);
  // E5 is already there, so only "new" adds to the 200. One entry too many drops E0 and leaves E1
  // in front; had E5 been counted again, E1 would have gone too.
  EXPECT_EQ(out.front(), "Urgences|E1");
  EXPECT_EQ(out.back(), "Urgences|new");
}

TEST(ListWriteBack, ABareListBecomesTheFileFormatAndAForeignTextIsLeftAlone) {
  // A bare array has no place for lastRun, so the merge has to wrap it in the object form.
  const Ordered bare = Ordered::array({plan("Urgences", "20:10")});
  const MergedList wrapped = mergeRunIntoList(bare.dump(), {}, kLastRun);
  ASSERT_EQ(wrapped.error, "");
  EXPECT_EQ(Ordered::parse(wrapped.text)["format"], "velmo-series");
  EXPECT_EQ(velmo::series::readPlans(wrapped.text).plans.size(), 1u);

  // In turn: nothing, broken JSON, a number, an object without a format, another format, plans
  // that are not an array, and no plans at all.
  for (const std::string foreign :
       {"", "not json", "42", R"({"plans":[]})", R"({"format":"other","plans":[]})",
        R"({"format":"velmo-series","plans":{}})", R"({"format":"velmo-series"})"}) {
    const MergedList merged = mergeRunIntoList(foreign, {}, kLastRun);
    // An empty text tells the caller there is nothing to write; error tells why.
    EXPECT_EQ(merged.text, "") << foreign;
    EXPECT_NE(merged.error, "") << foreign;
  }
}

TEST(ListWriteBack, AWriteThePageMakesDuringTheMergeIsNotLost) {
  const fs::path folder =
      fs::temp_directory_path() / ("velmo-write-back-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "series.json").string();
  const Ordered kept = plan("Urgences", "20:10");
  std::ofstream(path) << list(Ordered::array({kept}));

  // The page holds the write lock while it replaces the list with one more series.
  const int page = ::open((path + ".write.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // A flock lock belongs to the open file and not to the process, so the thread below is held off
  // by it just as another program would be.
  ASSERT_EQ(::flock(page, LOCK_EX), 0);
  // Stays in place if the thread never assigns it, which makes the check after join fail. It is
  // read only after the join, so the two threads do not touch it at once.
  std::string why = "not run";
  // Starts while the lock is held and the disk still has the one-series list. The run must read
  // the list after it gets the lock; a copy read earlier would erase the series added below.
  std::thread run([&] {
    why = writeBackToList(path, {{idOf(kept), {"Urgences|S2E1"}}}, kLastRun);
  });
  const Ordered added = plan("Journal", "13:00");
  // The temporary stream is closed at the end of this statement, so the whole list is on disk
  // before the lock is released.
  std::ofstream(path) << list(Ordered::array({kept, added}));
  ::close(page);
  run.join();

  EXPECT_EQ(why, "");
  std::ifstream in(path);
  const Ordered out = Ordered::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // Both series are there, so the merge worked on the page's newer list.
  ASSERT_EQ(out["plans"].size(), 2u);
  EXPECT_EQ(out["plans"][0]["seenEpisodes"], Ordered({"Urgences|S2E1"}));
  EXPECT_EQ(out["plans"][1]["title"], "Journal");
  EXPECT_EQ(out["lastRun"]["booked"], 2);

  // A list removed meanwhile is not written again from memory.
  fs::remove(path);
  // Writing the list anew here would bring back what was deleted, so a missing file has to be an
  // error.
  EXPECT_NE(writeBackToList(path, {}, kLastRun), "");
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(folder);
}

TEST(ListWriteBack, AListTheApplicationNeverLetsGoOfIsLeftAsItWas) {
  const fs::path folder =
      fs::temp_directory_path() / ("velmo-write-back-held-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "series.json").string();
  const Ordered kept = plan("Urgences", "20:10");
  std::ofstream(path) << list(Ordered::array({kept}));
  // The text as it stands before the run, for the comparison at the end.
  std::ifstream before(path);
  const std::string text(std::istreambuf_iterator<char>(before), {});

  const int page = ::open((path + ".write.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(page, LOCK_EX), 0);
  // The last argument limits the wait for the lock to 300 ms. The lock is let go only after the
  // call returns, so the wait is bound to run out.
  const std::string why = writeBackToList(path, {{idOf(kept), {"Urgences|S2E1"}}}, kLastRun,
                                          std::chrono::milliseconds(300));
  ::close(page);

  // The message has to tell the person that the next run will take this up.
  EXPECT_NE(why.find("prochain passage"), std::string::npos) << why;
  std::ifstream after(path);
  // Compared byte for byte: even a rewrite with the same content but other spacing would fail.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), text);
  fs::remove_all(folder);
}

TEST(ListWriteBack, TheOutcomeKeepsAFewShortFailureLines) {
  Report report;
  report.now = 1700000000;
  // 402 bytes in UTF-8, as "é" takes two, so this line has to be shortened to stay under the 310
  // checked below.
  report.fatal = std::string(400, 'x') + "é";
  for (int i = 0; i < 8; ++i) {
    PlanReport p;
    p.plan.title = "Série " + std::to_string(i);
    p.error = "profil disparu";
    report.plans.push_back(p);
  }
  const Json run = lastRunJson(report);
  EXPECT_EQ(run["at"], 1700000000);
  EXPECT_EQ(run["ok"], false);
  // Counts the series in error; the fatal message is not one of them.
  EXPECT_EQ(run["failed"], 8);
  // One fatal line and eight series make nine candidates, of which five are kept: the fatal one
  // first, then the series in report order from "Série 0".
  ASSERT_EQ(run["failures"].size(), 5u);
  EXPECT_LT(run["failures"][0].get<std::string>().size(), 310u);
  EXPECT_EQ(run["failures"][1], "« Série 0 » : profil disparu");
  EXPECT_NO_THROW(run.dump());  // every line is still UTF-8 text
}

}  // namespace
}  // namespace velmo::renewer
