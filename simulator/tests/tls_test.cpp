// HTTPS mode with the local test CA: clients that trust the CA get the same services, the
// proxy's own hop to the operator runs over TLS too, and a client that does not trust the CA
// is refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim_client.h"

namespace velmo::simulator {
namespace {

using namespace velmo::simulator::testing;

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined. Callers must check for empty first, or the joined paths would point at the filesystem
// root, as in "/server.crt".
std::string tlsDir() {
  const char* dir = std::getenv("VELMO_SIM_TEST_TLS_DIR");
  return dir == nullptr ? std::string() : std::string(dir);
}

TEST(Tls, ServicesAnswerOverHttpsWithTheLocalCa) {
  ASSERT_FALSE(tlsDir().empty()) << "VELMO_SIM_TEST_TLS_DIR names the test CA folder";
  Settings s = testSettings();
  s.tls = true;
  s.tlsCert = tlsDir() + "/server.crt";
  s.tlsKey = tlsDir() + "/server.key";
  s.tlsCa = tlsDir() + "/ca.crt";
  auto sim = startOrFail(s);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // port after the colon is left open.
  EXPECT_EQ(sim->operatorBase().rfind("https://127.0.0.1:", 0), 0u);

  // Builds a fresh client per call with verification on, so a request through it succeeds only if
  // the server's certificate chains to the test CA.
  auto trusted = [&](int port) {
    httplib::Client c("https://127.0.0.1:" + std::to_string(port));
    c.set_ca_cert_path(s.tlsCa.c_str());
    c.enable_server_certificate_verification(true);
    return c;
  };
  auto login = trusted(sim->operatorPort())
                   .Post("/api/v5/user/login", R"({"type":"ip"})", "application/json");
  ASSERT_TRUE(login) << httplib::to_string(login.error());
  const Json l = Json::parse(login->body, nullptr, false);
  ASSERT_EQ(l["success"], true);
  const httplib::Headers auth = {
      {"Authorization", "Bearer " + l["result"]["token"].get<std::string>()},
      {"X-OQEE-Profile", l["result"]["profiles"][0]["id"].get<std::string>()}};

  // Built from operatorBase(), so the address the proxy is asked to fetch is itself https. It is
  // encoded below to stay a single query value despite its own colons and slashes.
  const std::string address =
      sim->operatorBase() + "/api/v1/epg/by_channel/612/" + std::to_string(kNow - 3600);
  auto viaProxy =
      trusted(sim->proxyPort()).Get(("/?url=" + encodeComponent(address)).c_str(), auth);
  ASSERT_TRUE(viaProxy) << httplib::to_string(viaProxy.error());
  EXPECT_EQ(viaProxy->status, 200);
  EXPECT_FALSE(Json::parse(viaProxy->body)["result"]["entries"].empty());

  auto search = trusted(sim->searchPort())
                    .Get("/api/?channel=TF1&searchType=same&search=x&after=20&before=21");
  ASSERT_TRUE(search);
  EXPECT_EQ(Json::parse(search->body)["success"], true);

  // Verification stays on but the CA file does not exist, so the handshake has to fail. A false
  // result means no response arrived at all, not an HTTP error status.
  httplib::Client untrusting("https://127.0.0.1:" + std::to_string(sim->operatorPort()));
  untrusting.set_ca_cert_path("/nonexistent-ca.pem");
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/api/v6/service_plan")) << "the certificate is checked";
  EXPECT_FALSE(get(sim->operatorPort(), "/api/v6/service_plan").json.is_object())
      << "plain HTTP gets nothing from a TLS listener";
}

TEST(Tls, AMissingCertificateIsAStartFailureNotACrash) {
  Settings s = testSettings();
  s.tls = true;
  s.tlsCert = "/nonexistent/server.crt";
  s.tlsKey = "/nonexistent/server.key";
  s.tlsCa = "/nonexistent/ca.crt";
  std::string error;
  // A failed start is reported through a null result plus a message; only the word "certificate"
  // is pinned, so the rest of the text may change.
  EXPECT_EQ(Simulator::start(s, error), nullptr);
  EXPECT_NE(error.find("certificate"), std::string::npos);
}

}  // namespace
}  // namespace velmo::simulator
