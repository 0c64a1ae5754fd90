// The window's policy: the build's template with the endpoint and the allowed sites filled in,
// and nothing that could break the header or widen the policy slipping through.
#include "assets/content_policy.h"

#include <gtest/gtest.h>

namespace velmo::host {
namespace {

const char* kFile =
    R"({"scripts":["'sha256-a'"],"site":"x","window":"default-src 'self'; script-src 'self' 'sha256-a'; img-src 'self' data: PICTURE_ORIGINS; connect-src 'self' ENDPOINT_ORIGIN; frame-ancestors 'none'"})";

TEST(WindowPolicy, FillsTheEndpointAndTheAllowedSites) {
  EXPECT_EQ(windowPolicyFrom(kFile, "velmo-ipc://host",
                             {"https://api.example", "https://127.0.0.1:8443"}),
            "default-src 'self'; script-src 'self' 'sha256-a'; img-src 'self' data: "
            "https://api.example https://127.0.0.1:8443; connect-src 'self' velmo-ipc://host; "
            "frame-ancestors 'none'");
  EXPECT_EQ(windowPolicyFrom(kFile, "velmo-ipc://host", {}),
            "default-src 'self'; script-src 'self' 'sha256-a'; img-src 'self' data:; connect-src "
            "'self' velmo-ipc://host; frame-ancestors 'none'");
}

TEST(WindowPolicy, RefusesWhatCouldWidenOrBreakIt) {
  // A site that would add a directive or a keyword is left out; the rest stays.
  EXPECT_EQ(windowPolicyFrom(kFile, "velmo-ipc://host",
                             {"https://a; script-src *", "'unsafe-inline'", "https://b"}),
            "default-src 'self'; script-src 'self' 'sha256-a'; img-src 'self' data: https://b; "
            "connect-src 'self' velmo-ipc://host; frame-ancestors 'none'");
  EXPECT_EQ(windowPolicyFrom(kFile, "velmo-ipc://host\r\nX: y", {}), "");
  EXPECT_EQ(windowPolicyFrom(R"({"window":"a\nb ENDPOINT_ORIGIN"})", "velmo-ipc://host", {}), "");
  EXPECT_EQ(windowPolicyFrom(R"({"window":"no endpoint here"})", "velmo-ipc://host", {}), "");
  EXPECT_EQ(windowPolicyFrom(R"({"window":7})", "velmo-ipc://host", {}), "");
  EXPECT_EQ(windowPolicyFrom("[[[", "velmo-ipc://host", {}), "");
}

}  // namespace
}  // namespace velmo::host
