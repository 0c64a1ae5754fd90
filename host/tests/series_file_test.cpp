#include "services/series_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace velmo::host {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kList = R"({"format":"velmo-series","version":1,"plans":[]})";

class SeriesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("velmo-series-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    file_.emplace(folder_);
    file_->registerOperations(bridge_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // One call through the bridge, as the page makes it.
  json call(const std::string& method, const json& params) {
    std::vector<std::string> answers;
    bridge_.handle(json{{"id", 1}, {"method", method}, {"params", params}}.dump(),
                   [&answers](std::string text) { answers.push_back(std::move(text)); });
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
  std::optional<SeriesFile> file_;
  Bridge bridge_;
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
  std::set<std::string> expected{"series.json"};
#ifndef _WIN32
  expected.insert("series.json.write.lock");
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

#ifndef _WIN32
TEST_F(SeriesFileTest, WhileTheRenewerHoldsTheListTheWriteGivesUpAndChangesNothing) {
  std::ofstream(folder_ / "series.json", std::ios::binary) << kList;
  const int held = ::open((folder_ / "series.json.write.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string other = R"({"format":"velmo-series","version":1,"plans":[1]})";
  const json busy =
      call("series_file_write", {{"text", other}, {"revision", seriesRevision(kList)}});
  EXPECT_EQ(busy["status"], 1);
  EXPECT_EQ(busy["result"], "la liste de séries est occupée par le renouvellement ; réessayez");
  EXPECT_EQ(onDisk(), kList);
  ::close(held);
  const json done =
      call("series_file_write", {{"text", other}, {"revision", seriesRevision(kList)}});
  EXPECT_EQ(done["result"]["written"], true);
  EXPECT_EQ(onDisk(), other);
}
#endif

}  // namespace
}  // namespace velmo::host
