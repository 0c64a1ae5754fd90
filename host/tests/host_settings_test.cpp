/*
 * Checks how the host's settings are put together from environment variables, files and the page's
 * own settings. The tests pass readers backed by maps instead of the real environment and disk, so
 * each case states all its input. A usable set gives folders, the allowed addresses, a proxy and
 * an address opener; an unusable one gives no settings and an error naming the cause. The folder
 * rules are tested for both XDG and Windows on whichever platform the tests run.
 */
#include "app/host_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace velmo::host {
namespace {

// The first five addresses become the allow list, in this order. serviceEndpoint is not among
// them; it lies on the same site as companionSite.
const char* kPageSettings = R"({"operatorApiBase":"https://api.example.fr",
  "portalAddress":"https://portal.example.fr","proxyAddress":"https://proxy.example.fr",
  "companionSite":"https://velmo.example","programmeSearchAddress":"https://search.example.org",
  "serviceEndpoint":"https://velmo.example/api/velmo"})";

// The maps stand for the whole environment and disk: a name they lack reads as unset and a path
// they lack as a missing file. The convention is fixed to XDG so that the expected paths don't
// depend on the platform.
std::optional<HostSettings> read(std::map<std::string, std::string> environment,
                                 std::map<std::string, std::string> files, std::string* error) {
  return readHostSettings(
      [environment](const std::string& name) -> std::optional<std::string> {
        const auto found = environment.find(name);
        return found == environment.end() ? std::nullopt : std::optional(found->second);
      },
      [files](const std::string& path) -> std::optional<std::string> {
        const auto found = files.find(path);
        return found == files.end() ? std::nullopt : std::optional(found->second);
      },
      kPageSettings, "fr.ruvalo.velmo", error, FolderConvention::xdg);
}

TEST(HostSettings, DefaultsComeFromTheUsersFoldersAndThePageSettings) {
  std::string error;
  // HOME alone is enough: the data folder falls back to .local/share beneath it and the cache
  // folder to .cache.
  const auto settings = read({{"HOME", "/home/lea"}}, {}, &error);
  ASSERT_TRUE(settings.has_value()) << error;
  EXPECT_EQ(settings->dataDirectory, "/home/lea/.local/share/fr.ruvalo.velmo");
  EXPECT_EQ(settings->cacheDirectory, "/home/lea/.cache/fr.ruvalo.velmo");
  EXPECT_EQ(settings->allowedAddresses,
            (std::vector<std::string>{"https://api.example.fr", "https://portal.example.fr",
                                      "https://proxy.example.fr", "https://velmo.example",
                                      "https://search.example.org"}));
  EXPECT_EQ(settings->urlOpener, "system");
  EXPECT_TRUE(settings->developmentServer.empty());
}

TEST(HostSettings, EveryOverrideIsRead) {
  std::string error;
  // VELMO_HOST_DATA_DIR wins over both XDG_DATA_HOME and HOME, so the result is /tmp/v and not a
  // folder under /data. The cache then moves along as /tmp/v/cache.
  const auto settings = read(
      {{"HOME", "/home/lea"},
       {"XDG_DATA_HOME", "/data"},
       {"VELMO_HOST_DATA_DIR", "/tmp/v"},
       {"VELMO_HOST_CA_BUNDLE", "/tmp/ca.crt"},
       {"VELMO_HOST_PROXY", "http://proxy.corp:3128"},
       {"VELMO_HOST_PAGE_SETTINGS", "/tmp/settings.json"},
       {"VELMO_HOST_DEV_SERVER", "https://192.168.1.2:20380"}},
      {{"/tmp/ca.crt", "pem"},
       {"/tmp/settings.json",
        R"({"operatorApiBase":"https://localhost:7401","portalAddress":"https://localhost:7404",
                                   "proxyAddress":"https://localhost:7402","companionSite":"https://localhost:7410",
                                   "programmeSearchAddress":"https://localhost:7403"})"}},
      &error);
  ASSERT_TRUE(settings.has_value()) << error;
  EXPECT_EQ(settings->dataDirectory, "/tmp/v");
  EXPECT_EQ(settings->cacheDirectory, "/tmp/v/cache");
  EXPECT_EQ(settings->caBundle, "/tmp/ca.crt");
  EXPECT_EQ(settings->proxy, "http://proxy.corp:3128");
  // The address comes from the file named in the environment and not from kPageSettings, whose
  // first entry is api.example.fr. That file has no serviceEndpoint, so reading works without it.
  EXPECT_EQ(settings->allowedAddresses.front(), "https://localhost:7401");
  EXPECT_TRUE(settings->pageSettingsText.has_value());
  // Release builds have no development server, whatever the environment says.
  EXPECT_TRUE(settings->developmentServer.empty());
}

TEST(HostSettings, UnusableSettingsStopTheStartWithTheirName) {
  // Each row pairs an environment with a text its error must contain. The loop passes no files, so
  // both named paths are missing, and the last row offers two sites where five are needed.
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{}, "no data folder"},
      {{{"HOME", "/h"}, {"VELMO_HOST_CA_BUNDLE", "/missing.crt"}}, "/missing.crt"},
      {{{"HOME", "/h"}, {"VELMO_HOST_PAGE_SETTINGS", "/missing.json"}}, "/missing.json"},
      {{{"HOME", "/h"}, {"VELMO_HOST_ALLOWED_SITES", "https://a.example,https://b.example"}},
       "exactly five"},
  };
  for (const auto& [environment, named] : cases) {
    std::string error;
    EXPECT_FALSE(read(environment, {}, &error).has_value()) << named;
    EXPECT_NE(error.find(named), std::string::npos) << error;
  }
}

TEST(HostSettings, ReleaseBuildsIgnoreTheTestHooksAndUseNoProxyUnlessTold) {
  std::string error;
  // The general https_proxy variable leaves the proxy empty; the override test shows that
  // VELMO_HOST_PROXY is what sets it.
  const auto settings = read({{"HOME", "/h"},
                              {"VELMO_HOST_URL_OPENER", "record:/tmp/opened.txt"},
                              {"VELMO_HOST_TEST_PROBE", "/tmp/probe.js"},
                              {"https_proxy", "http://attacker.example:8080"}},
                             {}, &error);
  ASSERT_TRUE(settings.has_value()) << error;
  EXPECT_EQ(settings->urlOpener, "system");
  EXPECT_TRUE(settings->testProbe.empty());
  EXPECT_TRUE(settings->proxy.empty());
}

TEST(HostSettings, WindowsKeepsEverythingUnderTheLocalApplicationData) {
  const FileReader noFiles = [](const std::string&) { return std::nullopt; };
  // Like read above but with the Windows convention and no files, so the page settings always come
  // from kPageSettings.
  const auto readWindows = [&](std::map<std::string, std::string> variables, std::string* error) {
    return readHostSettings(
        [variables](const std::string& name) -> std::optional<std::string> {
          const auto found = variables.find(name);
          if (found == variables.end()) return std::nullopt;
          return found->second;
        },
        noFiles, kPageSettings, "fr.ruvalo.velmo", error, FolderConvention::windows);
  };
  std::string error;
  // HOME is set as well, to show that it has no influence when LOCALAPPDATA is there.
  const auto settings =
      readWindows({{"LOCALAPPDATA", R"(C:\Users\léa\AppData\Local)"}, {"HOME", "/h"}}, &error);
  ASSERT_TRUE(settings.has_value()) << error;
  EXPECT_EQ(settings->dataDirectory, R"(C:\Users\léa\AppData\Local\fr.ruvalo.velmo)");
  // Under this convention the cache has no folder of its own, unlike the XDG default.
  EXPECT_EQ(settings->cacheDirectory, settings->dataDirectory);
  // HOME is no substitute here: without LOCALAPPDATA the start fails and the error names the
  // variable.
  EXPECT_FALSE(readWindows({{"HOME", "/h"}}, &error).has_value());
  EXPECT_NE(error.find("LOCALAPPDATA"), std::string::npos) << error;
}

TEST(HostSettings, PageSettingsWithoutAnAddressAreRefused) {
  std::string error;
  // operatorApiBase is present, so the error names portalAddress, the next address needed. The two
  // inputs further down fail earlier: one is not JSON, the other is valid JSON but an array
  // instead of an object.
  EXPECT_FALSE(allowedAddressesFromPageSettings(R"({"operatorApiBase":"https://a"})", &error));
  EXPECT_NE(error.find("portalAddress"), std::string::npos);
  EXPECT_FALSE(allowedAddressesFromPageSettings("not json", &error));
  EXPECT_FALSE(allowedAddressesFromPageSettings("[]", &error));
}

}  // namespace
}  // namespace velmo::host
