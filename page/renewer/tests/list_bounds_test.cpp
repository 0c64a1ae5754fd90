// What the write-back refuses to write, what it cleans up, and what it tells of skipped series.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "episode_journal.h"
#include "list_write_back.h"
#include "velmo/series/saved_plan.h"

namespace velmo::renewer {
namespace {

using Ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

const Json kLastRun{{"at", 1700000000}, {"ok", true}, {"booked", 1}};

// Has no id and no seenEpisodes, which a list may leave out.
Ordered plan(const std::string& title) {
  return Ordered{{"kind", "programme"},  {"profile", "7"},         {"channelId", "612"},
                 {"channelName", "TF1"}, {"title", title},         {"after", "20:10"},
                 {"before", "21:00"},    {"newEpisodesOnly", true}};
}

// The dump is compact, so with one plan the text ends in "}]}"; the nesting test counts on those
// three characters.
std::string list(const Ordered& plans) {
  return Ordered{{"format", "velmo-series"}, {"version", 1}, {"plans", plans}}.dump();
}

// A scratch folder for one test, removed with its contents at the end. The process id keeps test
// programs running side by side apart, but two Folder objects alive in the same process would
// share one path.
class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("velmo-bounds-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    // The error_code form does not throw on a file system error, which a destructor must not do.
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Returned as a set because directory order is unspecified.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

TEST(ListBounds, ANestedListIsLeftAloneAndNeverWrittenOut) {
  Ordered entry = plan("Urgences");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string text = list(Ordered::array({entry}));
  // Three characters from the end is just before the plan's own closing brace, so "notes" becomes
  // a field of that plan and the text stays well formed.
  text.insert(text.size() - 3, ",\"notes\":" + deep);
  // Shows that the text is valid JSON, so the refusals below come from its depth and not from a
  // syntax error.
  ASSERT_TRUE(Ordered::accept(text));
  const MergedList merged = mergeRunIntoList(text, {}, kLastRun);
  EXPECT_EQ(merged.text, "");
  EXPECT_NE(merged.error.find("imbriquée"), std::string::npos) << merged.error;
  // The reader has to refuse the same text, or the two sides would disagree on what a usable list
  // is.
  EXPECT_NE(velmo::series::readPlans(text).error.find("imbriqué"), std::string::npos);
}

TEST(ListBounds, AWriteBackThatWouldPassWhatIsReadIsRefused) {
  // Near the bound already (written by hand or another tool); one more line passes it.
  Ordered entry = plan("Urgences");
  // The wrapper and the plan's other fields take about 200 bytes, which leaves the list roughly
  // 400 bytes under the bound. The three failure lines below add 840, enough to pass it.
  entry["notes"] = std::string(velmo::series::kMaxListBytes - 600, 'n');
  const std::string text = list(Ordered::array({entry}));
  // The list must start within the bound, otherwise the refusal would concern the reading and not
  // the growth.
  ASSERT_LT(text.size(), velmo::series::kMaxListBytes);
  Json failing = kLastRun;
  failing["failures"] = {std::string(280, 'f'), std::string(280, 'g'), std::string(280, 'h')};
  const MergedList merged = mergeRunIntoList(text, {}, failing);
  EXPECT_EQ(merged.text, "");
  EXPECT_NE(merged.error.find("4 Mio"), std::string::npos) << merged.error;
}

TEST(ListBounds, TemporaryFilesOfCrashedWritesGoUnderTheLockAndNothingElse) {
  Folder folder;
  const std::string path = folder.file("series.json");
  std::ofstream(path) << list(Ordered::array({plan("Urgences")}));
  for (const char* name :
       {"series.json.0123456789abcdef.tmp", "series.json.Ab12Cd", "series.json.Ab12Cd.tmp",
        "series.json.journal", "series.json.lock", "series.json.write.lock", "series.json.bak",
        "other.json.Ab12Cd", "notes.txt"})
    std::ofstream(folder.file(name)) << "x";
  EXPECT_EQ(writeBackToList(path, {}, kLastRun), "");
  // Just the two names that begin with the list's own and end in ".tmp" are gone. The same letters
  // without ".tmp", the journal, the locks, the backup and another list's file all stay.
  EXPECT_EQ(folder.names(),
            (std::set<std::string>{"series.json", "series.json.Ab12Cd", "series.json.journal",
                                   "series.json.lock", "series.json.write.lock", "series.json.bak",
                                   "other.json.Ab12Cd", "notes.txt"}));
}

TEST(ListBounds, TheOutcomeOfARunThatSkippedASeriesSaysSo) {
  Report report;
  report.now = 1700000000;
  report.skippedPlans = {"La série n° 3 est ignorée : le type « hebdomadaire » est inconnu."};
  // No series failed here: the skipped one alone is enough to make the run not ok.
  EXPECT_FALSE(report.ok());
  const Json run = lastRunJson(report);
  EXPECT_EQ(run["ok"], false);
  EXPECT_EQ(run["skipped"], 1);
  ASSERT_FALSE(run["failures"].empty());
  // The reason for the skip travels among the failure lines, so a reader of those needs no other
  // field to explain it.
  EXPECT_NE(run["failures"][0].get<std::string>().find("ignorée"), std::string::npos);
  // The page reads it back whole.
  const auto read = velmo::series::readPlans(Ordered{
      {"format", "velmo-series"},
      {"version", 1},
      {"plans", Ordered::array()},
      {"lastRun", Ordered::parse(run.dump())}}.dump());
  // Stops the test here, since the next lines dereference the optional.
  ASSERT_TRUE(read.lastRun.has_value());
  EXPECT_EQ(read.lastRun->skipped, 1);
  EXPECT_FALSE(read.lastRun->ok);
}

TEST(EpisodeJournalFile, EpisodesAreReadBackLineByLineAndAnUnreadableLineIsSkipped) {
  Folder folder;
  const EpisodeJournal journal(folder.file("series.json"));
  std::string warning;
  EXPECT_TRUE(journal.read(warning).empty()) << "no journal, nothing learned";
  EXPECT_EQ(journal.append("s1", "Urgences|S1E1"), "");
  EXPECT_EQ(journal.append("s1", "#0123456789abcdef0123456789abcdef"), "");
  EXPECT_EQ(journal.append("s2", "Journal|S1E2"), "");
  EXPECT_EQ(journal.append("s1", "Urgences|S1E1"), "");
  // A line cut by a crash, and lines of another kind.
  std::ofstream(journal.path(), std::ios::app) << "[[[\n{\"series\":3}\n{\"series\":\"s3\",\"epis";
  // Three lines must be passed over: broken JSON, a series that is a number, and a last line cut
  // inside a key with no line end. None of them may raise a warning or hide the good lines before
  // them.
  const LearnedEpisodes read = journal.read(warning);
  EXPECT_EQ(warning, "");
  // The episode appended twice for s1 comes back once.
  EXPECT_EQ(read, (LearnedEpisodes{{"s1", {"Urgences|S1E1", "#0123456789abcdef0123456789abcdef"}},
                                   {"s2", {"Journal|S1E2"}}}));
  EXPECT_EQ(journal.clear(), "");
  EXPECT_FALSE(fs::exists(journal.path()));
  EXPECT_EQ(journal.clear(), "") << "clearing twice is no failure";
}

}  // namespace
}  // namespace velmo::renewer
