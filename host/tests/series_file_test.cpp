#include "services/series_file.h"

#include <gtest/gtest.h>

#include "services/series_file_service.h"
#include "services/series_monitor.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#ifndef _WIN32
#include <glib.h>
#endif

namespace velmo::host {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kList = R"({"format":"velmo-series","version":1,"plans":[]})";

// The list's write lock as velmo-renew holds it while it writes the list back: flock on Linux,
// LockFileEx over the whole file on Windows.
class RenewerLock {
 public:
  explicit RenewerLock(const fs::path& path) {
#ifdef _WIN32
    file_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    held_ = file_ != INVALID_HANDLE_VALUE &&
            LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                       MAXDWORD, &whole);
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
#endif
  }
  ~RenewerLock() { release(); }
  RenewerLock(const RenewerLock&) = delete;
  RenewerLock& operator=(const RenewerLock&) = delete;
  bool held() const { return held_; }
  void release() {
#ifdef _WIN32
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE file_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
};

// Turns the platform's event sources until `done` (at most ten seconds: a change never seen
// fails the test instead of holding the suite).
template <class Done>
void awaitMonitor(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
#ifndef _WIN32
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path freshFolder(const std::string& name) {
  const fs::path folder =
      fs::temp_directory_path() /
      (name + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(folder);
  return folder;
}

class SeriesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("velmo-series-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    service_.emplace(SeriesFile(folder_), [this](std::function<void()> task) {
      const std::lock_guard<std::mutex> lock(mainMutex_);
      mainTasks_.push_back(std::move(task));
    });
    service_->registerOperations(bridge_);
  }
  void TearDown() override {
    service_.reset();
    fs::remove_all(folder_);
  }

  // Runs what the worker handed to the main thread, as the event loop would.
  void runMainTasks() {
    std::deque<std::function<void()>> tasks;
    {
      const std::lock_guard<std::mutex> lock(mainMutex_);
      tasks.swap(mainTasks_);
    }
    for (auto& task : tasks) task();
  }

  // Sends one call as the page does; its answers land in `answers`.
  void send(const std::string& method, const json& params, std::vector<std::string>& answers) {
    bridge_.handle(json{{"id", 1}, {"method", method}, {"params", params}}.dump(),
                   [&answers](std::string text) { answers.push_back(std::move(text)); });
  }

  // The main loop turned until `answers` holds one (at most ten seconds: a hang fails the test
  // instead of holding the suite).
  void awaitAnswer(std::vector<std::string>& answers) {
    for (int i = 0; i < 2000 && answers.empty(); ++i) {
      runMainTasks();
      if (answers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // One call through the bridge, as the page makes it, answered through the main loop.
  json call(const std::string& method, const json& params) {
    std::vector<std::string> answers;
    send(method, params, answers);
    awaitAnswer(answers);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? json() : json::parse(answers[0]);
  }

  std::string onDisk() const {
    std::ifstream in(folder_ / "series.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::set<std::string> filesInFolder() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_))
      names.insert(entry.path().filename().string());
    return names;
  }

  fs::path folder_;
  std::mutex mainMutex_;
  std::deque<std::function<void()>> mainTasks_;
  Bridge bridge_;
  std::optional<SeriesFileService> service_;
};

TEST_F(SeriesFileTest, AWriteAtTheRevisionReadReplacesTheListAndLeavesNoTemporaryFile) {
  const json first = call("series_file_read", json::object());
  ASSERT_EQ(first["status"], 0);
  EXPECT_TRUE(first["result"]["text"].is_null());

  const json written =
      call("series_file_write", {{"text", kList}, {"revision", first["result"]["revision"]}});
  ASSERT_EQ(written["status"], 0) << written.dump();
  EXPECT_EQ(written["result"]["written"], true);
  EXPECT_EQ(onDisk(), kList);

  const json again = call("series_file_read", json::object());
  EXPECT_EQ(again["result"]["text"], kList);
  EXPECT_EQ(again["result"]["revision"], written["result"]["revision"]);
  EXPECT_NE(again["result"]["revision"], first["result"]["revision"]);

  // A second write from the new revision; only the list and its lock remain in the folder.
  const std::string next = R"({"format":"velmo-series","version":1,"plans":[{"kind":"x"}]})";
  EXPECT_EQ(call("series_file_write",
                 {{"text", next}, {"revision", again["result"]["revision"]}})["result"]["written"],
            true);
  EXPECT_EQ(onDisk(), next);
  // The lock file stays on every system: velmo-renew takes the same lock on it.
  const std::set<std::string> expected{"series.json", "series.json.write.lock"};
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "series.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(filesInFolder(), expected);
}

TEST_F(SeriesFileTest, AListChangedSinceThePageReadItIsHandedBackInsteadOfOverwritten) {
  const std::string renewed =
      R"({"format":"velmo-series","version":1,"plans":[],"lastRun":{"at":1}})";
  std::ofstream(folder_ / "series.json", std::ios::binary) << renewed;
  for (const std::string& stale :
       std::vector<std::string>{"absent", seriesRevision(kList), "", "anything"}) {
    const json answer = call("series_file_write", {{"text", kList}, {"revision", stale}});
    ASSERT_EQ(answer["status"], 0) << stale;
    EXPECT_EQ(answer["result"]["written"], false) << stale;
    EXPECT_EQ(answer["result"]["text"], renewed) << stale;
    EXPECT_EQ(answer["result"]["revision"], seriesRevision(renewed)) << stale;
    EXPECT_EQ(onDisk(), renewed) << stale;
  }
}

TEST_F(SeriesFileTest, OnlyAVelmoSeriesListOfBoundedSizeIsWrittenAndThePageNamesNoPath) {
  std::ofstream(folder_ / "series.json", std::ios::binary) << kList;
  const std::string revision = seriesRevision(kList);
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  std::string huge = R"({"format":"velmo-series","plans":[],"pad":")";
  huge += std::string(kMaxSeriesFile, 'x') + "\"}";
  const std::pair<json, std::string> cases[] = {
      {{{"text", "not json"}, {"revision", revision}}, "liste de séries illisible (JSON attendu)"},
      {{{"text", "[1,2]"}, {"revision", revision}}, "ce texte n'est pas une liste de séries velmo"},
      {{{"text", ""}, {"revision", revision}}, "liste de séries illisible (JSON attendu)"},
      {{{"text", R"({"plans":[]})"}, {"revision", revision}},
       "ce texte n'est pas une liste de séries velmo"},
      {{{"text", R"({"format":"other","plans":[]})"}, {"revision", revision}},
       "ce texte n'est pas une liste de séries velmo"},
      {{{"text", R"({"format":"velmo-series","plans":{}})"}, {"revision", revision}},
       "ce texte n'est pas une liste de séries velmo"},
      {{{"text", R"({"format":"velmo-series","plans":)" + deep + "}"}, {"revision", revision}},
       "liste de séries trop imbriquée"},
      {{{"text", huge}, {"revision", revision}}, "liste de séries trop volumineuse"},
      {{{"text", 42}, {"revision", revision}}, "paramètres attendus : text et revision (textes)"},
      {{{"text", kList}}, "paramètres attendus : text et revision (textes)"},
      {{{"revision", revision}}, "paramètres attendus : text et revision (textes)"},
  };
  for (const auto& [params, reason] : cases) {
    const json answer = call("series_file_write", params);
    EXPECT_EQ(answer["status"], 1) << reason;
    EXPECT_EQ(answer["result"], reason);
    EXPECT_EQ(onDisk(), kList) << reason;
  }
  // Whatever else the page sends, the list is the only file written.
  const std::string other = R"({"format":"velmo-series","version":1,"plans":[1]})";
  const json answer = call(
      "series_file_write",
      {{"text", other}, {"revision", revision}, {"path", "../elsewhere.json"}, {"name", "/tmp/x"}});
  EXPECT_EQ(answer["result"]["written"], true);
  EXPECT_EQ(onDisk(), other);
  EXPECT_FALSE(fs::exists(folder_.parent_path() / "elsewhere.json"));
  EXPECT_FALSE(fs::exists(folder_ / "x"));
}

TEST_F(SeriesFileTest, AListThatCannotBeReadIsAFailureNotAnEmptyList) {
  fs::create_directories(folder_ / "series.json");  // something in the way
  const json read = call("series_file_read", json::object());
  EXPECT_EQ(read["status"], 1);
  EXPECT_EQ(read["result"], "la liste de séries du logiciel est illisible");
  const json write = call("series_file_write", {{"text", kList}, {"revision", "absent"}});
  EXPECT_EQ(write["status"], 1);
  EXPECT_TRUE(fs::is_directory(folder_ / "series.json"));
}

TEST_F(SeriesFileTest, WhileTheRenewerHoldsTheListTheWriteGivesUpAndChangesNothing) {
  std::ofstream(folder_ / "series.json", std::ios::binary) << kList;
  RenewerLock held(folder_ / "series.json.write.lock");
  ASSERT_TRUE(held.held());
  const std::string other = R"({"format":"velmo-series","version":1,"plans":[1]})";
  const json busy =
      call("series_file_write", {{"text", other}, {"revision", seriesRevision(kList)}});
  EXPECT_EQ(busy["status"], 1);
  EXPECT_EQ(busy["result"], "la liste de séries est occupée par le renouvellement ; réessayez");
  EXPECT_EQ(onDisk(), kList);
  held.release();
  const json done =
      call("series_file_write", {{"text", other}, {"revision", seriesRevision(kList)}});
  EXPECT_EQ(done["result"]["written"], true);
  EXPECT_EQ(onDisk(), other);
}

// The main thread is never held by the file: while the renewer holds the lock, the call returns
// at once and its answer comes through the main loop once the lock is free.
TEST_F(SeriesFileTest, AWriteWaitingForTheRenewerNeverHoldsTheMainThread) {
  std::ofstream(folder_ / "series.json", std::ios::binary) << kList;
  RenewerLock held(folder_ / "series.json.write.lock");
  ASSERT_TRUE(held.held());
  const std::string other = R"({"format":"velmo-series","version":1,"plans":[1]})";
  std::vector<std::string> answers;
  send("series_file_write", {{"text", other}, {"revision", seriesRevision(kList)}}, answers);
  EXPECT_TRUE(answers.empty()) << "the main thread waited for the lock: " << answers[0];
  runMainTasks();
  EXPECT_TRUE(answers.empty());
  held.release();
  awaitAnswer(answers);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(json::parse(answers[0])["result"]["written"], true);
  EXPECT_EQ(onDisk(), other);
}

// What crashed writes left (this host's and the renewer's temporary files) goes at the next
// write; the locks, the renewer's journal and the user's own copies stay.
TEST_F(SeriesFileTest, TemporaryFilesOfCrashedWritesGoAtTheNextWrite) {
  std::ofstream(folder_ / "series.json", std::ios::binary) << kList;
  for (const char* name : {"series.json.0123456789abcdef.tmp", "series.json.Ab12Cd.tmp",
                           "series.json.journal", "series.json.lock", "series.json.backup",
                           "series.json.old.tmp", "other.json.0123456789abcdef.tmp"})
    std::ofstream(folder_ / name) << "x";
  const std::string other = R"({"format":"velmo-series","version":1,"plans":[1]})";
  EXPECT_EQ(call("series_file_write",
                 {{"text", other}, {"revision", seriesRevision(kList)}})["result"]["written"],
            true);
  EXPECT_EQ(filesInFolder(),
            (std::set<std::string>{"series.json", "series.json.write.lock", "series.json.journal",
                                   "series.json.lock", "series.json.backup", "series.json.old.tmp",
                                   "other.json.0123456789abcdef.tmp"}));
}

// An open page learns of a run of the renewer: its watch is answered once the file is at
// another revision, with the new text; a watch of a revision already gone is answered at once.
TEST_F(SeriesFileTest, AWatchIsAnsweredWhenTheFileIsRewritten) {
  std::ofstream(folder_ / "series.json", std::ios::binary) << kList;
  std::vector<std::string> watching;
  send("series_file_watch", {{"revision", seriesRevision(kList)}}, watching);
  for (int i = 0; i < 20; ++i) {
    runMainTasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(watching.empty()) << "answered though nothing changed";
  service_->fileChanged();  // a change of another file of the folder
  for (int i = 0; i < 20; ++i) {
    runMainTasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(watching.empty());

  const std::string renewed =
      R"({"format":"velmo-series","version":1,"plans":[],"lastRun":{"at":2,"ok":true}})";
  std::ofstream(folder_ / "series.json", std::ios::binary) << renewed;
  service_->fileChanged();
  awaitAnswer(watching);
  ASSERT_EQ(watching.size(), 1u);
  const json answer = json::parse(watching[0]);
  EXPECT_EQ(answer["result"]["text"], renewed);
  EXPECT_EQ(answer["result"]["revision"], seriesRevision(renewed));

  const json stale = call("series_file_watch", {{"revision", seriesRevision(kList)}});
  EXPECT_EQ(stale["result"]["text"], renewed);
  for (const json& bad :
       {json::object(), json{{"revision", 7}}, json{{"revision", std::string(65, 'x')}}})
    EXPECT_EQ(call("series_file_watch", bad)["status"], 1) << bad.dump();
}

// The monitor the host makes (a GIO monitor on Linux, the folder's change notifications on
// Windows) sees the renewer's rename over the list.
TEST(SeriesMonitor, ARenameOverTheListIsSeen) {
  const fs::path folder = freshFolder("velmo-series-monitor");
  fs::create_directories(folder);
  std::atomic<int> changes = 0;
  {
    const auto monitor = monitorSeriesFile(
        folder / "series.json", [&changes] { ++changes; },
        [](std::function<void()> task) { task(); });
    ASSERT_NE(monitor, nullptr);
    std::ofstream(folder / "notes.txt") << "x";
    std::ofstream(folder / "series.json.Ab12Cd.tmp") << kList;
    fs::rename(folder / "series.json.Ab12Cd.tmp", folder / "series.json");
    awaitMonitor([&changes] { return changes > 0; });
  }
  EXPECT_GT(changes.load(), 0);
  fs::remove_all(folder);
}

// A run that changes only what the list remembers can leave it the same size, and a clock's
// coarse steps the same time: a watch of the folder still sees the list replaced, where a look
// at its size and time would not.
TEST(SeriesMonitor, AListReplacedAtTheSameSizeAndTimeIsSeen) {
  const fs::path folder = freshFolder("velmo-series-same");
  fs::create_directories(folder);
  std::ofstream(folder / "series.json", std::ios::binary) << kList;
  const auto time = fs::last_write_time(folder / "series.json");
  std::atomic<int> changes = 0;
  {
    const auto monitor = monitorSeriesFile(
        folder / "series.json", [&changes] { ++changes; },
        [](std::function<void()> task) { task(); });
    ASSERT_NE(monitor, nullptr);
    std::string same = kList;
    same[same.find(":1,")] = ' ';  // {"version" 1 …}: another text of the same length
    ASSERT_EQ(same.size(), kList.size());
    std::ofstream(folder / "series.json.Zz99Yy.tmp", std::ios::binary) << same;
    fs::last_write_time(folder / "series.json.Zz99Yy.tmp", time);
    fs::rename(folder / "series.json.Zz99Yy.tmp", folder / "series.json");
    ASSERT_EQ(fs::file_size(folder / "series.json"), kList.size());
    ASSERT_EQ(fs::last_write_time(folder / "series.json"), time);
    awaitMonitor([&changes] { return changes > 0; });
  }
  EXPECT_GT(changes.load(), 0) << "the list was replaced and nothing was told";
  fs::remove_all(folder);
}

// The fallback where nothing better can be had still tells a rewrite, from its own thread.
TEST(SeriesMonitor, ThePollingFallbackSeesARewrite) {
  const fs::path folder = freshFolder("velmo-series-poll");
  fs::create_directories(folder);
  std::ofstream(folder / "series.json", std::ios::binary) << kList;
  std::atomic<int> changes = 0;
  {
    const auto monitor = pollSeriesFile(
        folder / "series.json", [&changes] { ++changes; },
        [](std::function<void()> task) { task(); });
    ASSERT_NE(monitor, nullptr);
    std::ofstream(folder / "series.json", std::ios::binary) << kList << "\n";
    awaitMonitor([&changes] { return changes > 0; });
  }
  EXPECT_GT(changes.load(), 0);
  fs::remove_all(folder);
}

#ifdef _WIN32
// A folder that does not exist yet cannot be watched: the list is looked at instead, and its
// first appearance is told.
TEST(SeriesMonitor, AFolderThatCannotBeWatchedFallsBackToLooking) {
  const fs::path folder = freshFolder("velmo-series-later");
  std::atomic<int> changes = 0;
  {
    const auto monitor = monitorSeriesFile(
        folder / "series.json", [&changes] { ++changes; },
        [](std::function<void()> task) { task(); });
    ASSERT_NE(monitor, nullptr);
    fs::create_directories(folder);
    std::ofstream(folder / "series.json", std::ios::binary) << kList;
    awaitMonitor([&changes] { return changes > 0; });
  }
  EXPECT_GT(changes.load(), 0);
  fs::remove_all(folder);
}
#endif

}  // namespace
}  // namespace velmo::host
