/*
 * Checks two helpers that take lists of addresses: one builds an optional HTML notice naming the
 * plain-http entries, the other picks out the distinct loopback hosts. Both are called on literal
 * lists, so the tests share no state.
 */
#include "app/operator_notice.h"

#include <gtest/gtest.h>

#include "app/host_settings.h"

namespace velmo::host {
namespace {

TEST(OperatorNotice, SaysWhyInFrenchAndOnlyWhenASiteIsPlainHttp) {
  EXPECT_FALSE(unreachableOperatorNotice({"https://a.example", "https://b.example:8443"}));
  const auto notice = unreachableOperatorNotice(
      {"http://127.0.0.1:7401", "https://b.example", "http://x/<script>alert(1)</script>"});
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("velmo ne peut pas joindre l\u2019op\u00e9rateur"), std::string::npos);
  EXPECT_NE(notice->find("<code>http://127.0.0.1:7401</code>"), std::string::npos);
  EXPECT_EQ(notice->find("https://b.example"), std::string::npos);  // only the faulty ones
  EXPECT_EQ(notice->find("<script>"), std::string::npos);
  EXPECT_NE(notice->find("&lt;script&gt;"), std::string::npos);
}

TEST(LoopbackHosts, OnlyLoopbackNamesOnceEach) {
  // LOCALHOST:7412 repeats localhost in another case and port, so it adds nothing, and results
  // keep first-seen order. Text before an @ is not the host, and a longer name that begins with a
  // loopback name is another host.
  EXPECT_EQ(loopbackHostsOf({"https://localhost:7411", "https://LOCALHOST:7412/x",
                             "https://127.0.0.1", "https://[::1]:9", "https://a.example",
                             "https://localhost@evil.example/", "https://localhost.evil.example",
                             "https://127.0.0.1.evil.example", "not an address"}),
            (std::vector<std::string>{"localhost", "127.0.0.1", "[::1]"}));
  EXPECT_TRUE(loopbackHostsOf({"https://operator.example", "https://portal.example"}).empty());
}

}  // namespace
}  // namespace velmo::host
