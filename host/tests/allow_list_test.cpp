#include "services/allow_list.h"

#include <gtest/gtest.h>

namespace velmo::host {
namespace {

AllowList sites() {
  std::string error;
  auto list = AllowList::fromAddresses(
      {"https://api.example.fr", "https://portal.example.fr/", "https://proxy.example.fr:8443",
       "https://velmo.example", "https://search.example.org/api/"},
      &error);
  EXPECT_TRUE(list.has_value()) << error;
  return *list;
}

TEST(AllowList, TheFiveSitesWithAnyPathAndQuery) {
  const AllowList list = sites();
  const char* allowed[] = {
      "https://api.example.fr",
      "https://api.example.fr/",
      "https://api.example.fr/api/v5/user/login",
      "https://api.example.fr:443/api/v6/service_plan",
      "https://API.Example.FR/api/v6/service_plan",
      "HTTPS://api.example.fr/x",
      "https://api.example.fr/a?b=c&d=%2F%40evil.example",
      "https://api.example.fr#fragment",
      "https://api.example.fr?only=query",
      "https://portal.example.fr/record/42/play",
      "https://proxy.example.fr:8443/?url=https%3A%2F%2Fapi.example.fr%2Fapi%2Fv1%2Fepg",
      "https://velmo.example/windows/version.json",
      "https://search.example.org/api/?channel=TF1",
      "https://search.example.org/elsewhere",
  };
  for (const char* address : allowed) EXPECT_TRUE(list.allows(address)) << address;
}

TEST(AllowList, BypassAttemptsAreRefused) {
  const AllowList list = sites();
  const char* refused[] = {
      // plain http and other schemes
      "http://api.example.fr/",
      "ftp://api.example.fr/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "https:api.example.fr/",
      "https:/api.example.fr/",
      "//api.example.fr/",
      "api.example.fr/api",
      "wss://api.example.fr/",
      // user information
      "https://api.example.fr@evil.example/",
      "https://user:pass@api.example.fr/",
      "https://evil.example@api.example.fr/",
      "https://api.example.fr:443@evil.example/",
      // look-alike, prefix and suffix hosts
      "https://api.example.fr.evil.example/",
      "https://evilapi.example.fr/",
      "https://api-example.fr/",
      "https://xapi.example.fr/",
      "https://api.example.frx/",
      "https://sub.api.example.fr/",
      "https://example.fr/",
      "https://velmo.example.com/",
      "https://apі.example.fr/",  // Cyrillic і
      "https://xn--ap-ekc.example.fr/",
      // trailing dot and empty labels
      "https://api.example.fr./",
      "https://api..example.fr/",
      "https://.api.example.fr/",
      // ports
      "https://api.example.fr:8443/",
      "https://api.example.fr:80/",
      "https://api.example.fr:/",
      "https://api.example.fr:0443x/",
      "https://api.example.fr:99999/",
      "https://proxy.example.fr/",
      "https://proxy.example.fr:443/",
      "https://proxy.example.fr:84430/",
      "https://proxy.example.fr:+8443/",
      // backslashes
      "https://evil.example\\@api.example.fr/",
      "https://api.example.fr\\.evil.example/",
      "https:\\\\api.example.fr/",
      "https://api.example.fr/\\evil",
      // encoded characters in the host
      "https://api%2Eexample.fr/",
      "https://api.example.fr%2F@evil.example/",
      "https://%61pi.example.fr/",
      "https://api.example.fr%00.evil.example/",
      // control and white space
      "https://api.example.fr /",
      " https://api.example.fr/",
      "https://api.example.fr\t/",
      "https://api.example.fr/\r\nHost: evil.example",
      "https://api.example.fr\n.evil.example/",
      // IP forms of a loopback or another machine
      "https://127.0.0.1/",
      "https://2130706433/",
      "https://0x7f000001/",
      "https://0177.0.0.1/",
      "https://127.1/",
      "https://[::1]/",
      "https://[::ffff:127.0.0.1]/",
      // empty and odd
      "",
      "https://",
      "https:///api.example.fr",
      "https://:443/",
      "https://[api.example.fr]/",
  };
  for (const char* address : refused) EXPECT_FALSE(list.allows(address)) << address;
  EXPECT_GE(std::size(refused), 40u);
}

TEST(AllowList, RefusalTextNamesTheAddress) {
  EXPECT_EQ(AllowList::refusal("https://evil.example/x"),
            "url not allowed on the configured scope: https://evil.example/x");
}

TEST(AllowList, IpLiteralEntriesMatchOnlyThemselves) {
  std::string error;
  const auto list =
      AllowList::fromAddresses({"https://127.0.0.1:7401", "https://[::1]:7402",
                                "https://localhost:7403", "https://a.example", "https://b.example"},
                               &error);
  ASSERT_TRUE(list.has_value()) << error;
  EXPECT_TRUE(list->allows("https://127.0.0.1:7401/api"));
  EXPECT_TRUE(list->allows("https://[::1]:7402/"));
  EXPECT_TRUE(list->allows("https://LOCALHOST:7403/"));
  EXPECT_FALSE(list->allows("https://127.0.0.1:7402/"));
  EXPECT_FALSE(list->allows("https://127.000.000.001:7401/"));
  EXPECT_FALSE(list->allows("https://localhost:7401/"));
}

TEST(AllowList, APlainHttpSettingAllowsOnlyHttpsToItsHost) {
  std::string error;
  const auto list = AllowList::fromAddresses({"http://127.0.0.1:7401"}, &error);
  ASSERT_TRUE(list.has_value()) << error;
  EXPECT_TRUE(list->allows("https://127.0.0.1:7401/api"));
  EXPECT_FALSE(list->allows("http://127.0.0.1:7401/api"));
}

TEST(AllowList, UnusableSettingsAreNamed) {
  const char* unusable[] = {"ftp://api.example.fr",         "api.example.fr",
                            "https://user@api.example.fr",  "https://api.example.fr.",
                            "http://a.example\\@b.example", ""};
  for (const char* address : unusable) {
    std::string error;
    EXPECT_FALSE(AllowList::fromAddresses({address}, &error).has_value()) << address;
    EXPECT_NE(error.find(address), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace velmo::host
