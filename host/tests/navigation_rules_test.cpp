#include "engine/navigation_rules.h"

#include <gtest/gtest.h>

#include <tuple>

namespace velmo::host {
namespace {

constexpr std::string_view kApp = "velmo://app";

TEST(NavigationRules, OriginIsSchemeHostAndPortOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"velmo://app/index.html", "velmo://app"},
      {"VELMO://app/x?y#z", "velmo://app"},
      // The host of a scheme of its own is kept as written: the web view treats "velmo://APP"
      // as another origin, which gets no start scripts and so no bridge.
      {"velmo://APP/", "velmo://APP"},
      {"HTTPS://Dev.Example:20380/x", "https://dev.example:20380"},
      {"velmo://app", "velmo://app"},
      {"velmo://app?x", "velmo://app"},
      {"https://dev.example:20380/", "https://dev.example:20380"},
      {"velmo://app@evil.example/", ""},  // user information hides the real host
      {"velmo://app\\@evil/", ""},
      {"about:blank", ""},
      {"data:text/html,<p>x", ""},
      {"mailto:a@b", ""},
      {"://app/", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(originOf(url), origin) << url;
}

TEST(NavigationRules, TheMainFrameShowsOnlyTheApplication) {
  const std::pair<const char*, bool> cases[] = {
      {"velmo://app/", true},           {"velmo://app/guide/?renew=abc", true},
      {"velmo://app.evil/", false},     {"velmo://other/", false},
      {"velmo://appx/", false},         {"velmo-ipc://host/invoke", false},
      {"velmo://APP/", false},          {"velmo://App/index.html", false},
      {"VELMO://app/", true},           {"https://app/", false},
      {"https://evil.example/", false}, {"blob:velmo://app/0b1c", false},
      {"about:blank", false},           {"data:text/html,hello", false},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(mainFrameMayShow(url, kApp), shown) << url;
}

TEST(NavigationRules, EachNavigationGetsOneVerdict) {
  using enum NavigationVerdict;
  const std::tuple<const char*, bool, NavigationVerdict> cases[] = {
      {"velmo://app/about.html", false, kFollow},
      {"velmo://app/about.html", true, kFollow},
      {"about:srcdoc", false, kFollow},
      {"blob:velmo://app/4f2e", false, kFollow},
      {"blob:https://evil.example/4f2e", false, kRefuse},
      // A link the user clicks leaves for the default handler; a script or redirect does not.
      {"https://portal.example/my_list", true, kOpenOutside},
      {"mailto:contact@velmo.example", true, kOpenOutside},
      // No frame shows another origin: web content is refused wherever it would load.
      {"https://portal.example/my_list", false, kRefuse},
      {"http://127.0.0.1:8080/", false, kRefuse},
      {"velmo://APP/index.html", false, kRefuse},
      {"mailto:contact@velmo.example", false, kRefuse},
      {"file:///etc/passwd", true, kRefuse},
      {"data:text/html,<script>1</script>", true, kRefuse},
      {"velmo://other/", true, kRefuse},
      {"velmo-ipc://host/invoke", false, kRefuse},
      {"javascript:alert(1)", true, kRefuse},
      {"ftp://files.example/x", true, kRefuse},
      {"https://a", true, kRefuse},  // too short for URL opening
      {"", false, kRefuse},
  };
  for (const auto& [url, clicked, verdict] : cases) {
    EXPECT_EQ(decideNavigation(url, kApp, clicked), verdict) << url << " clicked " << clicked;
  }
}

}  // namespace
}  // namespace velmo::host
