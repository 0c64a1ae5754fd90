// The renewer's settings with no file written by hand: the addresses compiled in, the
// application's own list, renew.conf as an override when a person wrote one.
#include "settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmo/js/json.h"

namespace velmo::renewer {
namespace {

namespace fs = std::filesystem;

// The pointers in `argv` and `envp` borrow from the caller's strings, which outlive the call.
// Since the test's own environment is never passed in, only the variables a test lists reach
// `loadSettings` this way.
SettingsResult load(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<const char*> argv{"velmo-renew"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  // No count goes with `envp`, so the null pointer is what marks its end; an empty `env` still
  // gives a valid list.
  envp.push_back(nullptr);
  return loadSettings(static_cast<int>(argv.size()), argv.data(), envp.data());
}

// Gives each test a home directory of its own, so a renew.conf written by one test is not found by
// another.
class RenewerSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() /
           ("velmo-renew-settings-" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run with the same seed uses the same path, so whatever an interrupted one left behind must
    // go before the test starts.
    fs::remove_all(home);
    fs::create_directories(home);
  }
  void TearDown() override { fs::remove_all(home); }
  fs::path home;
};

TEST_F(RenewerSettings, WithNothingWrittenTheCompiledAddressesAndTheWindowsListAreUsed) {
  // The expected addresses are read from the embedded text itself, so the test holds whatever
  // addresses the build carries.
  const auto embedded = js::parseJson(embeddedPageSettings());
  ASSERT_TRUE(embedded && embedded->is_object()) << "this build carries page settings";
  const auto r = load({}, {"HOME=" + home.string()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.settings.operatorApi, embedded->at("operatorApiBase").get<std::string>());
  EXPECT_EQ(r.settings.guideProxy, embedded->at("proxyAddress").get<std::string>());
  EXPECT_EQ(r.settings.programmeSearch, embedded->at("programmeSearchAddress").get<std::string>());
  EXPECT_EQ(r.settings.plans,
            (home / ".local/share" / VELMO_APPLICATION_ID / kSeriesFileName).string());
  // The flag records that the path was worked out rather than given; the next test passes
  // `--plans` and expects it false.
  EXPECT_TRUE(r.settings.plansDefaulted);
  EXPECT_FALSE(r.settings.notify);
}

TEST_F(RenewerSettings, RenewConfOverridesWhatItNamesAndTheCommandLineOverridesIt) {
  fs::create_directories(home / ".config/velmo");
  // The temporary stream closes at the end of this statement, so the text is on disk before `load`
  // reads it.
  std::ofstream(home / ".config/velmo/renew.conf")
      << "# my own operator\noperator-api = https://mine.example\nnotify-wait-seconds = 5\n";
  auto r = load({}, {"HOME=" + home.string()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.settings.operatorApi, "https://mine.example");
  EXPECT_EQ(r.settings.notifyWaitSeconds, 5);
  EXPECT_FALSE(r.settings.guideProxy.empty());  // still the compiled one
  // renew.conf is still in place, so `operator-api` now has three sources and the command line
  // must win. The arguments also cover both spellings, `--name=value` and `--name value`.
  r = load({"--operator-api=https://cli.example", "--notify", "--plans", "/tmp/list.json"},
           {"HOME=" + home.string()});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.settings.operatorApi, "https://cli.example");
  EXPECT_TRUE(r.settings.notify);
  EXPECT_FALSE(r.settings.plansDefaulted);
  // XDG_CONFIG_HOME wins over HOME for the override's place.
  fs::create_directories(home / "xdg/velmo");
  std::ofstream(home / "xdg/velmo/renew.conf") << "operator-api = https://xdg.example\n";
  // The file under HOME still names mine.example, so getting xdg.example proves which of the two
  // was read.
  r = load({}, {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "xdg").string()});
  EXPECT_EQ(r.settings.operatorApi, "https://xdg.example");
  // A broken override stops the run rather than being half read.
  std::ofstream(home / "xdg/velmo/renew.conf") << "operator-api\n";
  // Opening the stream again truncated the file, leaving a single line with no equals sign.
  r = load({}, {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "xdg").string()});
  EXPECT_NE(r.error, "");
}

TEST(PageSettingsFallback, WhatIsMissingOrUnusableIsSaidInFrench) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"none compiled in", "", false},
      {"not JSON", "{operatorApiBase:", false},
      {"a list", "[1,2]", false},
      {"one address missing", R"({"operatorApiBase":"https://a","proxyAddress":"https://b"})",
       false},
      {"an address not text",
       R"({"operatorApiBase":"https://a","proxyAddress":7,"programmeSearchAddress":"https://c"})",
       false},
      {"an address empty",
       R"({"operatorApiBase":"","proxyAddress":"https://b","programmeSearchAddress":"https://c"})",
       false},
      {"all three",
       R"({"operatorApiBase":"https://a","proxyAddress":"https://b","programmeSearchAddress":"https://c"})",
       true},
  };
  for (const auto& c : cases) {
    // A fresh `Settings` for each case matters: addresses already filled in would let an unusable
    // text succeed, as the `named` check below shows.
    Settings s;
    const std::string why = fillFromPageSettings(s, c.text);
    // An empty string means success, so `why` must be empty exactly when the case is marked ok.
    EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why;
    if (c.ok) {
      EXPECT_EQ(s.operatorApi, "https://a");
      EXPECT_EQ(s.programmeSearch, "https://c");
    }
  }
  Settings none;
  EXPECT_NE(fillFromPageSettings(none, "").find("construit sans"), std::string::npos);
  // Named addresses need nothing compiled in.
  Settings named;
  named.operatorApi = named.guideProxy = named.programmeSearch = "https://x";
  EXPECT_EQ(fillFromPageSettings(named, ""), "");
}

}  // namespace
}  // namespace velmo::renewer
