// The endpoint as a stranger uses it: deep bodies, floods of codes and guesses, reports by the
// hundred, and a store that fails or loses its connections between two requests. Against the
// backend under test, through the real server where the transport matters.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "running_service.h"
#include "service_test_support.h"
#include "velmo/service/storage.h"

namespace velmo::service {
namespace {

using testing::Service;
using testing::TempDir;

constexpr const char* kLimited =
    R"({"success":false,"error":{"code":"too_many_requests","message":"Trop de demandes en peu de temps. Veuillez r\u00e9essayer dans une heure."}})";
constexpr const char* kUnavailable =
    R"({"success":false,"error":{"code":"database_unavailable","message":"Le service est momentan\u00e9ment indisponible. Veuillez r\u00e9essayer plus tard."}})";
constexpr const char* kIncorrect =
    R"({"success":false,"error":{"code":"incorrect_code","message":"Le code fourni ne correspond pas \u00e0 l'email."}})";

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string tomorrow() { return testing::dayFromNow(1); }

class AbuseTest : public ::testing::Test {
 protected:
  TempDir dir;
  Service service{dir.path(),
                  [](Settings& s) {
                    s.payloadLimit = 1 << 20;
                    testing::openEmptyStore(s.database);
                  },
                  "velmo_abuse"};
};

TEST_F(AbuseTest, BodiesNestedBeyondTheBoundAreRefusedBeforeAnythingReadsThem) {
  struct Case {
    const char* behaviour;
    std::string body;
    std::string answer;
    std::size_t mails;
  };
  const std::string deep = nested(150000);
  const std::vector<Case> cases = {
      {"a report nested 150,000 deep", R"({"action":"_error_log","data":)" + deep + "}", "", 0},
      {"a mailed report nested 150,000 deep", R"({"action":"error_log","data":)" + deep + "}", "",
       0},
      {"a reminder payload nested 150,000 deep",
       R"({"action":"reminder","email":"a@b.fr","code":"AAAA","date":")" + tomorrow() + R"(","records":)" +
           deep + "}",
       "", 0},
      {"objects inside arrays",
       R"({"action":"check_email","email":"a@b.fr","x":)" + std::string(40000, '[') +
           std::string(40000, '{') + "}",
       "", 0},
      {"64 levels in all: accepted",
       R"({"action":"check_email","email":"a@b.fr","x":)" + nested(63) + "}", R"({"success":true})",
       1},
      {"65 levels in all: refused",
       R"({"action":"check_email","email":"b@b.fr","x":)" + nested(64) + "}", "", 0},
      {"brackets inside a text are not levels",
       R"({"action":"check_email","email":"c@b.fr","x":")" + std::string(5000, '[') + R"("})",
       R"({"success":true})", 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = service.sent().size();
    EXPECT_EQ(service.answer(c.body), c.answer) << c.behaviour;
    EXPECT_EQ(service.sent().size() - before, c.mails) << c.behaviour;
  }
  EXPECT_EQ(service.answer(R"({"action":"check_email","email":"d@b.fr"})"), R"({"success":true})")
      << "still serving";
}

// One flood per row, on fresh counters: `attempts` requests spread in turn over `addresses`
// and `clients`; how many get through (the rest are told to wait, and nothing is sent for them).
TEST_F(AbuseTest, FloodsOfCodesGuessesAndReportsStopAtTheirBounds) {
  enum class Kind { checkEmail, wrongReminder, wrongListing, mailedReport, storedReport };
  struct Case {
    const char* behaviour;
    Kind kind;
    int addresses;
    int clients;
    int attempts;
    int accepted;
    int mails;
  };
  // A refused guess still answers "incorrect_code" once its mail budget is spent: only the
  // guesses themselves are bounded per (address, client) and per address.
  const Case cases[] = {
      {"codes for one address from one client", Kind::checkEmail, 1, 1, 15, 10, 10},
      {"codes for one address from many clients", Kind::checkEmail, 1, 15, 15, 10, 10},
      {"codes for many addresses from one client", Kind::checkEmail, 40, 1, 40, 30, 30},
      {"codes for many addresses from many clients", Kind::checkEmail, 40, 40, 40, 40, 40},
      {"wrong codes for one address", Kind::wrongReminder, 1, 1, 15, 10, 3},
      {"wrong codes for one address from many clients", Kind::wrongListing, 1, 40, 40, 30, 3},
      {"wrong codes for many addresses from one client", Kind::wrongListing, 40, 1, 40, 40, 30},
      {"mailed reports from one client", Kind::mailedReport, 1, 1, 15, 10, 10},
      {"mailed reports from many clients: the developer's inbox", Kind::mailedReport, 1, 15, 15,
       10, 10},
      {"stored reports from one client", Kind::storedReport, 1, 1, 15, 10, 0},
      {"stored reports from many clients", Kind::storedReport, 1, 15, 15, 15, 0},
  };
  for (const auto& c : cases) {
    Actions actions(service.settings, *service.pool, *service.mail);
    const std::size_t mailsBefore = service.sent().size();
    int accepted = 0;
    for (int i = 0; i < c.attempts; ++i) {
      const std::string email = "flood" + std::to_string(i % c.addresses) + "@example.fr";
      const std::string client = "192.0.2." + std::to_string(i % c.clients);
      OrderedJson request;
      switch (c.kind) {
        case Kind::checkEmail:
          request = {{"action", "check_email"}, {"email", email}};
          break;
        case Kind::wrongReminder:
          request = {{"action", "reminder"},
                     {"email", email},
                     {"code", "----"},
                     {"date", tomorrow()},
                     {"records", {{"a", 1}}}};
          break;
        case Kind::wrongListing:
          request = {{"action", "get_reminders"}, {"email", email}, {"code", "----"}};
          break;
        case Kind::mailedReport:
          request = {{"action", "error_log"}, {"data", i}};
          break;
        case Kind::storedReport:
          request = {{"action", "_error_log"}, {"data", i}};
          break;
      }
      const std::string answer = actions.handle("POST", request.dump(), client).body;
      if (answer != kLimited) ++accepted;
    }
    EXPECT_EQ(accepted, c.accepted) << c.behaviour;
    const std::size_t mails = service.sent().size() - mailsBefore;
    EXPECT_EQ(mails, static_cast<std::size_t>(c.mails)) << c.behaviour;
    service.pool->acquire()->sqlExec("DELETE FROM emails");
    service.pool->acquire()->sqlExec("DELETE FROM limits");
  }
}

TEST_F(AbuseTest, AnAddressOverItsBoundKeepsItsCodeAndComparesNoneUntilTheHourHasPassed) {
  auto now = LimitClock::now();
  service.actions->now = [&now] { return now; };
  const std::string email = "victim@example.fr";
  auto post = [&](const std::string& code) {
    return service.actions
        ->handle(
            "POST",
            OrderedJson({{"action", "get_reminders"}, {"email", email}, {"code", code}}).dump(),
            "198.51.100.7")
        .body;
  };
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(post("----"), kIncorrect);
    now += std::chrono::minutes(5);
  }
  const std::string code = service.storedCode(email);
  ASSERT_EQ(code.size(), 4u);
  const std::size_t mails = service.sent().size();
  EXPECT_EQ(post("----"), kLimited);
  EXPECT_EQ(post(code), kLimited) << "not even the right code is compared while limited";
  EXPECT_EQ(service.storedCode(email), code) << "no rotation while limited";
  EXPECT_EQ(service.sent().size(), mails) << "no mail while limited";

  // The first refusal leaves the window an hour after it was counted.
  now += std::chrono::minutes(15);
  EXPECT_EQ(post(code), R"({"success":true,"reminders":[]})");
  for (int i = 0; i < 100; ++i) ASSERT_EQ(post(code), R"({"success":true,"reminders":[]})");
  EXPECT_EQ(service.sent().size(), mails) << "right codes cost nothing and are never counted";
}

TEST_F(AbuseTest, AStoreThatFailsIsUnavailableNeverNothingFoundNorSuccess) {
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  }
  EXPECT_EQ(service.answer(R"({"action":"get_reminders","email":"a@example.fr","code":"AAAA"})"),
            R"({"success":true,"reminders":[]})")
      << "the pooled connection has prepared its statements";
  Connection other = openStore(service.settings.database);
  ASSERT_TRUE(other.store) << other.error;
  ASSERT_TRUE(other.store->sqlExec("DROP TABLE reminders").has_value());
  ASSERT_TRUE(other.store->sqlExec("DROP TABLE emails").has_value());
  const std::size_t mails = service.sent().size();
  const std::string requests[] = {
      R"({"action":"check_email","email":"a@example.fr"})",
      R"({"action":"get_reminders","email":"a@example.fr","code":"AAAA"})",
      R"({"action":"get_reminders","email":"a@example.fr","code":"ZZZZ"})",
      R"({"action":"reminder","email":"a@example.fr","code":"AAAA","date":")" + tomorrow() + R"(","records":{}})",
  };
  for (const std::string& request : requests) EXPECT_EQ(service.answer(request), kUnavailable) << request;
  EXPECT_EQ(service.sent().size(), mails) << "no code is mailed that was never stored";
}

TEST_F(AbuseTest, AWriteThatFailsAfterASuccessfulCheckIsNotSuccess) {
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  }
  Connection other = openStore(service.settings.database);
  ASSERT_TRUE(other.store) << other.error;
  ASSERT_TRUE(other.store->sqlExec("DROP TABLE reminders").has_value());
  EXPECT_EQ(
      service.answer(
          R"({"action":"reminder","email":"a@example.fr","code":"AAAA","date":")" + tomorrow() + R"(","records":{}})"),
      kUnavailable);
}

TEST_F(AbuseTest, PooledConnectionsClosedByTheServerBetweenRequestsAreReplaced) {
  if (testing::backendName() != "mariadb") GTEST_SKIP() << "a SQLite file has no server";
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  }
  const std::string listing = R"({"action":"get_reminders","email":"a@example.fr","code":"AAAA"})";
  const std::string registering =
      R"({"action":"reminder","email":"a@example.fr","code":"AAAA","date":")" + tomorrow() + R"(","records":{}})";
  ASSERT_EQ(service.answer(listing), R"({"success":true,"reminders":[]})");
  Connection admin = openStore(service.settings.database);
  ASSERT_TRUE(admin.store) << admin.error;
  for (int round = 0; round < 3; ++round) {
    // Every connection of the pool, as after a server restart or a quiet night.
    Rows others = admin.store->sqlQuery(
        "SELECT id FROM information_schema.processlist WHERE db = DATABASE() AND id <> "
        "CONNECTION_ID()");
    ASSERT_FALSE(others.empty());
    for (const Row& row : others) admin.store->sqlExec("KILL CONNECTION " + row.text("id"));
    EXPECT_EQ(service.answer(registering), R"({"success":true})") << "round " << round;
    EXPECT_EQ(service.storedCode("a@example.fr"), "AAAA") << "the right code was not refused";
  }
  auto store = service.pool->acquire();
  EXPECT_EQ(remindersOf(*store, "a@example.fr").value().size(), 3u) << "each stored once";
  EXPECT_TRUE(service.sent().empty()) << "no code was mailed for a right one";
}

}  // namespace
}  // namespace velmo::service
