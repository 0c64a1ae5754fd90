// What the renewer makes of the operator's answers to a deletion: a peer answering oddly must
// never have a failed deletion counted as done.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator_session.h"

namespace velmo::renewer {
namespace {

// An operator that answers every request with one fixed reply.
class FixedAnswer : public HttpClient {
 public:
  explicit FixedAnswer(HttpResult reply) : reply_(std::move(reply)) {}
  HttpResult send(const velmo::js::HttpRequest&) override { return reply_; }

 private:
  HttpResult reply_;
};

TEST(Deletion, OnlyAnAcknowledgedDeletionIsDone) {
  struct Row {
    const char* behaviour;
    HttpResult reply;
    bool done;
  };
  const std::vector<Row> rows = {
      {"success true", {true, 200, R"({"success":true,"result":null})", ""}, true},
      {"an empty 204", {true, 204, "", ""}, true},
      {"success false under a 200", {true, 200, R"({"success":false,"error":{}})", ""}, false},
      {"success as the text false", {true, 200, R"({"success":"false"})", ""}, false},
      {"a 404", {true, 404, R"({"success":false})", ""}, false},
      {"a 500 page", {true, 500, "<html>", ""}, false},
      {"no answer", {false, 0, "", "délai dépassé"}, false},
  };
  Settings settings;
  settings.operatorApi = "http://127.0.0.1:9";
  for (const auto& row : rows) {
    FixedAnswer http(row.reply);
    OperatorSession session(http, settings);
    const std::string error = session.remove(Json("732465"), "4242");
    EXPECT_EQ(error.empty(), row.done) << row.behaviour << ": " << error;
  }
}

}  // namespace
}  // namespace velmo::renewer
