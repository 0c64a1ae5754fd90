// The endpoint as a stranger uses it: deep bodies, floods of codes and guesses, reports by the
// hundred, and a store that fails or loses its connections between two requests. Against the
// backend under test, through the real server where the transport matters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "running_service.h"
#include "service_test_support.h"
#include "velmo/service/storage.h"
#include "velmo/service/tidier.h"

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

// nested(3) is "[[[]]]": valid JSON from depth 1 up, and an empty string for 0.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Tomorrow rather than today keeps a request acceptable even when midnight passes between building
// it and handling it.
std::string tomorrow() { return testing::dayFromNow(1); }

// GoogleTest builds a new fixture for each test, so sent mails and the limit clock start over. The
// directory is declared before the service that takes its path, so it is created first and
// destroyed last.
class AbuseTest : public ::testing::Test {
 protected:
  TempDir dir;
  Service service{dir.path(),
                  [](Settings& s) {
                    // The limit is 1,048,576 bytes. The bodies nested 150,000 deep take about
                    // 300,000 characters, so it is their depth that gets them refused and not
                    // their size.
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
  // The outer object is a level of its own: nested(63) inside it makes 64 and passes, nested(64)
  // makes 65 and does not. An empty expected answer stands for a refused body. In the last row the
  // 5,000 brackets sit inside quotes, where the scan skips them.
  const std::vector<Case> cases = {
      {"a report nested 150,000 deep", R"({"action":"_error_log","data":)" + deep + "}", "", 0},
      {"a mailed report nested 150,000 deep", R"({"action":"error_log","data":)" + deep + "}", "",
       0},
      {"a reminder payload nested 150,000 deep",
       R"({"action":"reminder","email":"a@b.fr","code":"AAAA","date":")" + tomorrow() +
           R"(","records":)" + deep + "}",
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
    // Mails pile up over the rows, so each row is judged by the difference from the count before
    // it.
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
  // The kind selects the request in the switch below. The two report kinds differ in their action
  // alone: "error_log" is mailed, while "_error_log" is stored, which is why its rows expect no
  // mail.
  enum class Kind { checkEmail, wrongReminder, wrongListing, mailedReport, storedReport };
  struct Case {
    const char* behaviour;
    Kind kind;
    // Request i goes to address i % addresses from client i % clients. With 1 and 15, fifteen
    // clients share one address; with 40 and 40, there are forty distinct pairs, not 1,600
    // combinations.
    int addresses;
    int clients;
    int attempts;
    // Counts the answers other than kLimited, so a wrong code that was compared and answered
    // "incorrect_code" is accepted in this sense. Fifteen tries from one client at one address
    // give 10 accepted and 5 told to wait.
    int accepted;
    // Can be lower than the accepted count: ten wrong codes at one address bring three mails. With
    // forty clients guessing at it there are six, those three plus the three sent past the
    // address's bound.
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
      // Past the address's bound its owner is mailed fresh codes, three a day.
      {"wrong codes for one address from many clients", Kind::wrongListing, 1, 40, 40, 30, 6},
      {"wrong codes for many addresses from one client", Kind::wrongListing, 40, 1, 40, 30, 30},
      {"mailed reports from one client", Kind::mailedReport, 1, 1, 15, 10, 10},
      {"mailed reports from many clients: the developer's inbox", Kind::mailedReport, 1, 15, 15, 10,
       10},
      {"stored reports from one client", Kind::storedReport, 1, 1, 15, 10, 0},
      {"stored reports from many clients", Kind::storedReport, 1, 15, 15, 15, 0},
  };
  for (const auto& c : cases) {
    // A new Actions object carries nothing in memory from the row before. The counters themselves
    // are in the database, which is why the row also ends by emptying the tables.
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
        // The date and the records are acceptable, so the code is what the request fails on.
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
    // Both tables are emptied because the next row starts again from the same first address and
    // client: a code or a counter left behind would change its numbers.
    service.pool->acquire()->sqlExec("DELETE FROM emails");
    service.pool->acquire()->sqlExec("DELETE FROM limits");
  }
}

// One client makes ten wrong guesses spread over the hour, is refused, and is then let in once the
// earliest guess is more than an hour old. While it is refused, neither the stored code nor the
// number of mails may change.
TEST_F(AbuseTest, AClientOverItsBoundKeepsTheCodeAndComparesNoneUntilTheHourHasPassed) {
  // A reference into the running service: adding seconds to it moves the clock that the limits
  // use, so an hour passes without sleeping.
  std::int64_t& shift = service.actions->limitClockShift;
  const std::string email = "victim@example.fr";
  auto post = [&](const std::string& code) {
    return service.actions
        ->handle(
            "POST",
            OrderedJson({{"action", "get_reminders"}, {"email", email}, {"code", code}}).dump(),
            "198.51.100.7")
        .body;
  };
  // The guesses fall at minutes 0, 5 and so on up to 45, and the clock stands at minute 50 when
  // the loop ends. All ten are then still inside the hour, so the next one is refused.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(post("----"), kIncorrect);
    shift += 5 * 60;
  }
  // Read after the loop because wrong guesses can replace the code. Nobody asked for a code here:
  // the guesses themselves led the service to store one, and the length check makes sure that
  // there is one to compare.
  const std::string code = service.storedCode(email);
  ASSERT_EQ(code.size(), 4u);
  const std::size_t mails = service.sent().size();
  EXPECT_EQ(post("----"), kLimited);
  EXPECT_EQ(post(code), kLimited) << "not even the right code is compared while limited";
  EXPECT_EQ(service.storedCode(email), code) << "no rotation while limited";
  EXPECT_EQ(service.sent().size(), mails) << "no mail while limited";

  // The first refusal leaves the window an hour after it was counted.
  shift += 15 * 60;
  // The clock is at minute 65, so the guess of minute 0 no longer counts and there is room for a
  // comparison again.
  EXPECT_EQ(post(code), R"({"success":true,"reminders":[]})");
  // If right codes were counted, a hundred of them would run into the bound of ten.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(post(code), R"({"success":true,"reminders":[]})");
  EXPECT_EQ(service.sent().size(), mails) << "right codes cost nothing and are never counted";
}

TEST_F(AbuseTest, AStoreThatFailsIsUnavailableNeverNothingFoundNorSuccess) {
  {
    // The inner scope gives the connection back to the pool before the service is asked, so the
    // test does not hold one that a request could use. The other tests seed their codes the same
    // way.
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  }
  EXPECT_EQ(service.answer(R"({"action":"get_reminders","email":"a@example.fr","code":"AAAA"})"),
            R"({"success":true,"reminders":[]})")
      << "the pooled connection has prepared its statements";
  // The tables are dropped over a separate connection, so they vanish underneath the pooled one,
  // whose statements are already prepared. The limits table stays, which leaves the missing codes
  // and reminders as the cause of the failures.
  Connection other = openStore(service.settings.database);
  ASSERT_TRUE(other.store) << other.error;
  ASSERT_TRUE(other.store->sqlExec("DROP TABLE reminders").has_value());
  ASSERT_TRUE(other.store->sqlExec("DROP TABLE emails").has_value());
  const std::size_t mails = service.sent().size();
  // These cover asking for a code, a right code, a wrong code and a registration. The wrong code
  // matters most: Store::query returns nullopt for a failed read and empty rows for no match, and
  // mixing them up would answer "incorrect_code" here.
  const std::string requests[] = {
      R"({"action":"check_email","email":"a@example.fr"})",
      R"({"action":"get_reminders","email":"a@example.fr","code":"AAAA"})",
      R"({"action":"get_reminders","email":"a@example.fr","code":"ZZZZ"})",
      R"({"action":"reminder","email":"a@example.fr","code":"AAAA","date":")" + tomorrow() +
          R"(","records":{}})",
  };
  for (const std::string& request : requests)
    EXPECT_EQ(service.answer(request), kUnavailable) << request;
  EXPECT_EQ(service.sent().size(), mails) << "no code is mailed that was never stored";
}

TEST_F(AbuseTest, AWriteThatFailsAfterASuccessfulCheckIsNotSuccess) {
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  }
  Connection other = openStore(service.settings.database);
  ASSERT_TRUE(other.store) << other.error;
  // With the emails table still in place the code check succeeds, and the request fails later,
  // when it stores the reminder. An answer based on the check alone would report success for a
  // reminder that does not exist.
  ASSERT_TRUE(other.store->sqlExec("DROP TABLE reminders").has_value());
  EXPECT_EQ(service.answer(R"({"action":"reminder","email":"a@example.fr","code":"AAAA","date":")" +
                           tomorrow() + R"(","records":{}})"),
            kUnavailable);
}

// Kills the pooled connections three times and sends a registration after each kill. The request
// has to succeed on a new connection, without storing its reminder twice and without taking the
// dead connection for a wrong code.
TEST_F(AbuseTest, PooledConnectionsClosedByTheServerBetweenRequestsAreReplaced) {
  if (testing::backendName() != "mariadb") GTEST_SKIP() << "a SQLite file has no server";
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  }
  const std::string listing = R"({"action":"get_reminders","email":"a@example.fr","code":"AAAA"})";
  const std::string registering =
      R"({"action":"reminder","email":"a@example.fr","code":"AAAA","date":")" + tomorrow() +
      R"(","records":{}})";
  ASSERT_EQ(service.answer(listing), R"({"success":true,"reminders":[]})");
  Connection admin = openStore(service.settings.database);
  ASSERT_TRUE(admin.store) << admin.error;
  // The registrations are identical and each adds a row, so three rounds must end with exactly
  // three reminders. A retry that repeated a completed write would leave more.
  for (int round = 0; round < 3; ++round) {
    // Every connection of the pool, as after a server restart or a quiet night.
    Rows others = admin.store->sqlQuery(
        "SELECT id FROM information_schema.processlist WHERE db = DATABASE() AND id <> "
        "CONNECTION_ID()");
    // A round with no connection to kill would pass without testing anything. The query leaves out
    // the admin's own connection, which must survive to run the next round.
    ASSERT_FALSE(others.empty());
    for (const Row& row : others) admin.store->sqlExec("KILL CONNECTION " + row.text("id"));
    EXPECT_EQ(service.answer(registering), R"({"success":true})") << "round " << round;
    // Had the lost connection been read as "no such code", the request would have counted as a
    // wrong guess, and those can replace the stored code.
    EXPECT_EQ(service.storedCode("a@example.fr"), "AAAA") << "the right code was not refused";
  }
  auto store = service.pool->acquire();
  EXPECT_EQ(remindersOf(*store, "a@example.fr").value().size(), 3u) << "each stored once";
  EXPECT_TRUE(service.sent().empty()) << "no code was mailed for a right one";
}

// Wrong guesses are bounded per (address, client) and per address; neither bound keeps the
// owner out: another client still compares, and once strangers have spent the address's budget
// the owner is mailed a fresh code that is compared all the same.
TEST_F(AbuseTest, StrangersGuessingAnAddressNeverLockItsOwnerOut) {
  // The owner uses one client throughout while strangers first exhaust the bound of one client,
  // then that of the address. The right code of the newest mail has to work at both stages.
  const std::string email = "owner@example.fr";
  auto post = [&](const OrderedJson& body, const std::string& client) {
    return service.actions->handle("POST", body.dump(), client).body;
  };
  auto guess = [&](const std::string& code, const std::string& client) {
    return post({{"action", "get_reminders"}, {"email", email}, {"code", code}}, client);
  };
  ASSERT_EQ(post({{"action", "check_email"}, {"email", email}}, "203.0.113.1"),
            R"({"success":true})");
  // Taken after the owner's own request, so that the mail it caused is not charged to the guesses.
  const std::size_t ownerMails = service.sent().size();

  for (int i = 0; i < 10; ++i) EXPECT_EQ(guess("----", "198.51.100.66"), kIncorrect) << i;
  EXPECT_EQ(guess("----", "198.51.100.66"), kLimited) << "the guessing client is stopped";
  EXPECT_LE(service.sent().size() - ownerMails, 3u) << "ten guesses mail the owner at most 3 codes";
  // The wrong guesses may have replaced the code mailed first, so the owner continues with the one
  // stored now.
  const std::string latest = service.storedCode(email);
  EXPECT_EQ(guess(latest, "203.0.113.1"), R"({"success":true,"reminders":[]})")
      << "the owner's client still compares, with the code of the latest mail";

  // Thirty clients of as many networks spend the address's whole budget...
  for (int i = 0; i < 30; ++i) guess("----", "10." + std::to_string(i) + ".0.1");
  // Ten guesses were compared earlier and the owner's right code cost nothing, so the address
  // reaches its bound of 30 after twenty of the thirty clients. The guesses beyond that make the
  // service mail a fresh code, and the older one stops being compared.
  EXPECT_EQ(guess(latest, "203.0.113.1"), kLimited) << "a code mailed before is not compared";
  // ...and the owner's newest mail holds a code that is.
  const std::string fresh = service.storedCode(email);
  // The code must have changed: if it had stayed the same, the success below would say nothing
  // about codes mailed after the bound was reached.
  EXPECT_NE(fresh, latest);
  EXPECT_EQ(service.sent().back().to, email);
  EXPECT_EQ(guess(fresh, "203.0.113.1"), R"({"success":true,"reminders":[]})");
  // So does a code the owner asks for meanwhile.
  ASSERT_EQ(post({{"action", "check_email"}, {"email", email}}, "203.0.113.1"),
            R"({"success":true})");
  // Asking for a code replaces the stored one again, hence the new read. The address is still over
  // its bound of guesses at this point, and the code is compared nevertheless.
  EXPECT_EQ(guess(service.storedCode(email), "203.0.113.1"), R"({"success":true,"reminders":[]})");
}

// Twenty requests go round the spellings of each row. If four spellings were counted apart, each
// would get five requests and none would reach the bound of ten. Two separate mailboxes get ten
// each, which is the 20 of the last row.
TEST_F(AbuseTest, SpellingsOfOneMailboxShareItsBound) {
  struct Case {
    const char* behaviour;
    std::vector<std::string> spellings;
    int accepted;
  };
  const Case cases[] = {
      {"letter case", {"Zoe@Example.fr", "zoe@example.fr", "ZOE@EXAMPLE.FR", "zOe@eXample.Fr"}, 10},
      {"sub-addresses and dots at Gmail",
       {"zoe.x@gmail.com", "zoex+a@gmail.com", "Z.O.E.X+b@googlemail.com", "zoex@gmail.com"},
       10},
      {"sub-addresses at a provider that ignores them",
       {"zoe+1@outlook.fr", "zoe+2@outlook.fr"},
       10},
      {"sub-addresses elsewhere are separate mailboxes",
       {"zoe+1@example.org", "zoe+2@example.org"},
       20},
  };
  for (const auto& c : cases) {
    int accepted = 0;
    for (int i = 0; i < 20; ++i) {
      const OrderedJson body = {
          {"action", "check_email"},
          {"email", c.spellings[static_cast<std::size_t>(i) % c.spellings.size()]}};
      // Each request comes from a different IPv6 /48, so the bounds per client and per network
      // stay out of reach and the address's own bound decides the count.
      if (service.actions->handle("POST", body.dump(), "2001:db8:" + std::to_string(i) + "::1")
              .body == R"({"success":true})") {
        ++accepted;
      }
    }
    EXPECT_EQ(accepted, c.accepted) << c.behaviour;
    // The next row reuses the same twenty clients, so its counters have to start from nothing.
    service.pool->acquire()->sqlExec("DELETE FROM limits");
  }
}

// Fills the counter table with 50,000 open windows, adds 300 live requests, and checks that a
// known code and a new address are both still served. A cap on the number of counters would show
// up here as refusals.
TEST_F(AbuseTest, FiftyThousandNewAddressesInAnHourLockNobodyOut) {
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "legit@example.fr", "L3G1"), SaveResult::saved);
    // What fifty thousand addresses leave behind: one counter row each...
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // Both statements count from 1 to 50,000 in a recursive query and pad the number with zeros to
    // 64 characters, so the rows have distinct buckets. The placeholder takes the current time,
    // which makes the windows open ones.
    const char* fill =
        testing::backendName() == "mariadb"
            ? "INSERT INTO limits (bucket, window_start, hits) WITH RECURSIVE n(i) AS (SELECT 1 "
              "UNION ALL SELECT i + 1 FROM n WHERE i < 50000) SELECT LPAD(i, 64, '0'), ?, 1 FROM n"
            : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
              "INSERT INTO limits (bucket, window_start, hits) SELECT printf('%064d', i), ?, 1 "
              "FROM n";
    if (testing::backendName() == "mariadb") {
      // MariaDB stops a recursive query at this many iterations, so the limit is raised above the
      // 50,000 that the fill needs.
      ASSERT_TRUE(store->runScript("SET SESSION max_recursive_iterations = 100000;"));
    }
    // value_or(0) turns a failed statement into a wrong count, so one assertion covers both an
    // error and a short fill.
    ASSERT_EQ(store->sqlExec(fill, {now}).value_or(0), 50000);
  }
  // ...and a flood that goes on, from as many /48s as it likes.
  for (int i = 0; i < 300; ++i) {
    // A new address and a new /48 for each request keep the bounds per address, client and network
    // from answering first.
    const OrderedJson body = {{"action", "check_email"},
                              {"email", "new" + std::to_string(i) + "@example.fr"}};
    ASSERT_EQ(
        service.actions->handle("POST", body.dump(), "2001:db8:" + std::to_string(i) + "::1").body,
        R"({"success":true})");
  }
  EXPECT_EQ(
      service.actions
          ->handle("POST", R"({"action":"get_reminders","email":"legit@example.fr","code":"L3G1"})",
                   "203.0.113.9")
          .body,
      R"({"success":true,"reminders":[]})")
      << "a right code is never refused for want of room";
  EXPECT_EQ(
      service.actions
          ->handle("POST", R"({"action":"check_email","email":"late@example.fr"})", "203.0.113.9")
          .body,
      R"({"success":true})")
      << "a new address still gets its code";
}

// Checks the date range and the payload size one request at a time, then fills one address up to
// its cap. The last part relies on the two reminders that the table of cases has already stored.
TEST_F(AbuseTest, RemindersAreBoundedInDateSizeAndNumber) {
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "many@example.fr", "M4NY"), SaveResult::saved);
  }
  auto reminder = [&](const std::string& date, const OrderedJson& records) {
    const OrderedJson body = {{"action", "reminder"},
                              {"email", "many@example.fr"},
                              {"code", "M4NY"},
                              {"date", date},
                              {"records", records}};
    // Reduces an answer to one word, "stored" or the error's code, so that the expected outcomes
    // below can be plain strings.
    const auto answer = OrderedJson::parse(service.actions->handle("POST", body.dump()).body);
    return answer["success"] == true ? std::string("stored")
                                     : answer["error"]["code"].get<std::string>();
  };
  const OrderedJson small = {{"program", {{"title", "T"}}}};
  // The title alone has 1,048,576 characters, as many as the payload limit has bytes, so the keys
  // and quotes around it push the payload over.
  const OrderedJson megabyte = {{"program", {{"title", std::string(1 << 20, 'x')}}}};
  struct Case {
    const char* behaviour;
    std::string date;
    OrderedJson records;
    std::string outcome;
  };
  // The near edge lies between yesterday, refused, and today, stored. At the far edge 366 days are
  // stored and 368 refused; the rows leave 367 open.
  const Case cases[] = {
      {"yesterday", testing::dayFromNow(-1), small, "invalid_date"},
      {"long ago", "2001-01-01", small, "invalid_date"},
      {"more than a year ahead", testing::dayFromNow(368), small, "invalid_date"},
      {"a megabyte of payload", testing::dayFromNow(1), megabyte, "payload_too_large"},
      {"today", testing::dayFromNow(0), small, "stored"},
      {"a year ahead", testing::dayFromNow(366), small, "stored"},
  };
  for (const auto& c : cases) EXPECT_EQ(reminder(c.date, c.records), c.outcome) << c.behaviour;
  // Starts at 2 for the rows "today" and "a year ahead", which were stored for this same address.
  // Leaving them out would put the total two below the cap.
  int stored = 2;
  for (int i = 0; i < 60; ++i) {
    // Sixty requests go over thirty dates, so a date comes up twice: reminders for the same day
    // count separately towards the cap. Once the cap is reached, the remaining requests are
    // refused and the count stands still.
    if (reminder(testing::dayFromNow(i % 30), small) == "stored") ++stored;
  }
  EXPECT_EQ(stored, kRemindersPerAddress) << "the address's cap holds";
  EXPECT_EQ(reminder(testing::dayFromNow(3), small), "too_many_reminders");
  auto store = service.pool->acquire();
  // The count in the database is compared as well, so an answer of success without a stored row,
  // or a refusal that stored one anyway, would be noticed.
  EXPECT_EQ(remindersOf(*store, "many@example.fr").value().size(),
            static_cast<std::size_t>(kRemindersPerAddress));
}

// The status line and headers of the answer to a raw request.
std::string rawExchange(int port, const std::string& request) {
  // A plain socket is used because an HTTP client would choose the framing of the body itself, and
  // the callers need to send headers that contradict it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // After ten seconds without data recv fails and the loop ends, so a server that does not answer
  // yields an empty result instead of a test that hangs.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A partial send counts as failure and leaves the answer empty. MSG_NOSIGNAL turns a connection
  // closed early by the server into an error; the SIGPIPE raised otherwise would end the test
  // program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
      // The end of the headers can be split over two reads, so the search covers everything
      // received so far and not just the latest piece.
      if (answer.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  ::close(fd);
  // Keeps the text before the first line break, the status line. When nothing arrived, find
  // returns npos and the result is an empty string, which matches none of the expected statuses.
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(AbuseTest, BodiesFramedOtherwiseThanByChunkedAloneAreRefused) {
  struct Case {
    const char* coding;
    const char* status;
  };
  // The four requests carry the same correctly chunked body and differ in the Transfer-Encoding
  // header alone, so a 400 can be put down to that header.
  const Case cases[] = {
      {"gzip", "HTTP/1.1 400 Bad Request"},
      {"gzip, chunked", "HTTP/1.1 400 Bad Request"},
      {"chunked, identity", "HTTP/1.1 400 Bad Request"},
      {"chunked", "HTTP/1.1 200 OK"},
  };
  const std::string body = R"({"action":"check_email","email":"te@example.fr"})";
  std::ostringstream chunk;
  // Chunk sizes are hexadecimal: the body of 48 bytes is announced as 30. The chunk of size 0 and
  // the empty line after it end the message.
  chunk << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
  for (const auto& c : cases) {
    const std::string request =
        "POST /api/velmo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(c.coding) +
        "\r\nConnection: close\r\n\r\n" + chunk.str();
    EXPECT_EQ(rawExchange(service.port, request), c.status) << c.coding;
  }
  EXPECT_EQ(service.sent().size(), 1u) << "only the chunked request was handled";
}

TEST_F(AbuseTest, PostsFromAnotherSitesPageAreRefused) {
  struct Case {
    std::string behaviour;
    std::optional<std::string> origin;
    int status;
  };
  // "null" is the literal header value that a browser sends for an opaque origin, unlike nullopt,
  // which sends no header at all. The look-alike begins with the site's own host, so a comparison
  // by prefix would accept it, and the row in capitals would fail a comparison by exact case.
  const Case cases[] = {
      {"a page of another site", "https://evil.example", 403},
      {"a look-alike of the site", "https://velmo.test.evil.example", 403},
      {"the opaque origin of a sandboxed frame", "null", 403},
      {"the site's own page", "https://velmo.test", 200},
      {"the same, written in capitals", "HTTPS://VELMO.TEST", 200},
      {"the page's development server", "http://127.0.0.1:5173", 200},
      {"an origin that only names the host the request was sent to",
       "http://127.0.0.1:" + std::to_string(service.port), 403},
      {"no Origin: the desktop host's forwarding, tools", std::nullopt, 200},
  };
  // Four rows expect 200, so four mails are due at the end. They all go to one address, which
  // stays well below its bound of ten codes an hour.
  int accepted = 0;
  for (const auto& c : cases) {
    httplib::Client client("127.0.0.1", service.port);
    httplib::Headers headers;
    if (c.origin) headers.emplace("Origin", *c.origin);
    auto result =
        client.Post(service.settings.endpointPath.c_str(), headers,
                    R"({"action":"check_email","email":"o@example.fr"})", "application/json");
    ASSERT_TRUE(result) << c.behaviour;
    EXPECT_EQ(result->status, c.status) << c.behaviour;
    if (result->status == 200) ++accepted;
  }
  EXPECT_EQ(service.sent().size(), static_cast<std::size_t>(accepted))
      << "a refused post mails nothing";
}

// A database that stops answering: the endpoint's queue fills, the rest are told to come back
// at once, and the site's files are still served.
class SlowDatabaseTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Its own program's database: another test program's senders would send its mails.
  Service service{dir.path(),
                  [](Settings& s) {
                    // Two requests can be worked on and eight can wait. While the database is
                    // blocked, that leaves ten requests held, and those arriving after them find
                    // the queue full.
                    s.httpThreads = 2;
                    s.actionQueue = 8;
                    testing::openEmptyStore(s.database);
                  },
                  "velmo_abuse"};
};

TEST_F(SlowDatabaseTest, TwoHundredParallelRequestsGetAFullQueueAnswerAndTheSiteStaysUp) {
  // Gives the site a page that needs no database, to be fetched while the database is blocked.
  testing::writeFile(dir.path() / "site" / "index.html", "<!doctype html><title>velmo</title>");
  Connection holder = openStore(service.settings.database);
  ASSERT_TRUE(holder.store) << holder.error;
  const bool mariadb = testing::backendName() == "mariadb";
  // MariaDB locks the limits table, which the requests need for counting; SQLite locks the whole
  // file. Both locks last until this connection releases them further down.
  ASSERT_TRUE(holder.store->runScript(mariadb ? "LOCK TABLES limits WRITE;" : "BEGIN EXCLUSIVE;"));

  constexpr int kRequests = 200;
  // The vectors get their full size before the threads start, and a thread writes to its own index
  // alone, so no lock is needed. The results are read after the join. A status left at 0 means
  // that no answer came.
  std::vector<int> statuses(kRequests, 0);
  std::vector<std::string> retryAfter(kRequests);
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", service.port);
      // The held requests are answered after the lock is released, so their clients must be
      // patient enough to still be waiting then.
      client.set_read_timeout(60, 0);
      auto result = client.Post(
          service.settings.endpointPath.c_str(),
          R"({"action":"check_email","email":"slow)" + std::to_string(i) + R"(@example.fr"})",
          "application/json");
      if (result) {
        statuses[static_cast<std::size_t>(i)] = result->status;
        retryAfter[static_cast<std::size_t>(i)] = result->get_header_value("Retry-After");
      }
      ++done;
    });
  }
  // Wait for the refusals (the database holds the rest), within the store's busy time-out.
  for (int i = 0; i < 80 && done.load() < kRequests - 10; ++i) {
    // Waits at most 80 times 100 ms, which is 8 seconds, until 190 requests have finished. The
    // other ten are the two being worked on and the eight in the queue, which cannot finish while
    // the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Must come before the unlocking: afterwards the page would no longer show that the site works
  // without the database.
  auto page = service.get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << "the site answers while the database does not";
  // The lock has to go before the join, since the held requests need the database to finish and
  // their threads would otherwise sit in their timeouts.
  ASSERT_TRUE(holder.store->runScript(mariadb ? "UNLOCK TABLES;" : "COMMIT;"));
  for (auto& client : clients) client.join();

  int busy = 0, served = 0;
  for (int i = 0; i < kRequests; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (statuses[index] == 503) {
      ++busy;
      EXPECT_EQ(retryAfter[index], "5");
    } else if (statuses[index] == 200) {
      ++served;
    }
  }
  EXPECT_EQ(busy + served, kRequests) << "every request got an answer";
  // The lower bound is 200 - 2 - 8 - 20 = 170. The last 20 are a margin, because how many requests
  // get in before and after the lock depends on timing.
  EXPECT_GE(busy, kRequests - 2 - 8 - 20) << "at most the workers and the queue waited";
  EXPECT_GE(served, 1);
  EXPECT_EQ(service.sent().size(), static_cast<std::size_t>(served))
      << "a request told to come back did nothing";
}

TEST_F(AbuseTest, LargeSiteFilesAreStreamedWhole) {
  std::string content(24 << 20, '\0');
  // The pattern starts 0, 221, 187 when read as unsigned bytes. It contains zero bytes, so
  // handling the file as text that ends at a NUL would cut it short.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 3);
  testing::writeFile(dir.path() / "windows" / "velmo.exe", content);
  auto whole = service.get("/windows/velmo.exe");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 24 MiB on a
  // mismatch.
  EXPECT_TRUE(whole->body == content) << "the file arrives byte for byte";
  httplib::Client client("127.0.0.1", service.port);
  auto head = client.Head("/windows/velmo.exe");
  ASSERT_TRUE(head);
  // A HEAD answer has no body, yet must announce the length that a GET would deliver.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(head->body.empty());
}

}  // namespace
}  // namespace velmo::service

namespace velmo::service {
namespace {

using testing::Service;
using testing::TempDir;

// Shared by the tests about bounds over many clients. Its proxy settings matter to requests that
// arrive through the real port; post() hands the client's address directly to Actions, so the
// tests can name whatever client they need.
class StrangerTest : public ::testing::Test {
 protected:
  TempDir dir;
  Service service{dir.path(),
                  [](Settings& s) {
                    s.clientAddressHeader = "X-Forwarded-For";
                    s.trustedProxies = {"10.0.0.0/8"};
                    testing::openEmptyStore(s.database);
                  },
                  "velmo_abuse"};

  // Takes the Actions to use, for tests that build their own over another store, another clock or
  // other settings. The overload below uses the one of the running service.
  std::string post(Actions& actions, const OrderedJson& body, const std::string& client) {
    return actions.handle("POST", body.dump(), client).body;
  }
  std::string post(const OrderedJson& body, const std::string& client) {
    return post(*service.actions, body, client);
  }
  // This request serves as the guess throughout: a wrong code is answered with kIncorrect, a right
  // one with kListed, and one past a bound with kLimited.
  static OrderedJson listing(const std::string& email, const std::string& code) {
    return {{"action", "get_reminders"}, {"email", email}, {"code", code}};
  }
  static OrderedJson codeFor(const std::string& email) {
    return {{"action", "check_email"}, {"email", email}};
  }
  // Empties the counters but leaves the stored codes, so an address that has a code keeps it while
  // its bounds start again.
  void forgetCounters() { service.pool->acquire()->sqlExec("DELETE FROM limits"); }
};

// The answer to a right code for an address without reminders, so receiving it shows that the code
// was compared and matched.
constexpr const char* kListed = R"({"success":true,"reminders":[]})";
constexpr const char* kSent = R"({"success":true})";

// One client, or one network, spreading wrong guesses over many addresses meets a bound of its
// own; each row on fresh counters.
TEST_F(StrangerTest, WrongGuessesAreBoundedPerClientAndPerNetworkAcrossAddresses) {
  struct Case {
    const char* behaviour;
    std::function<std::string(int)> client;
    // Set above the expected count so that the bound is really met. The last row is the exception:
    // its 130 guesses come from 130 networks and all are compared.
    int attempts;
    int compared;
  };
  // Addresses within one IPv6 /64 share the 30 guesses of a single client. A whole /48, or an IPv4
  // /24, has a wider bound of 100, which is met although each guess comes from a client of its
  // own.
  const Case cases[] = {
      {"one IPv4 client", [](int) { return std::string("198.51.100.7"); }, 45, 30},
      {"addresses of one IPv6 /64", [](int i) { return "2001:db8:1:2::" + std::to_string(i + 1); },
       45, 30},
      {"one IPv6 /48, a new /64 for each guess",
       [](int i) { return "2001:db8:7:" + std::to_string(i) + "::1"; }, 130, 100},
      {"one IPv4 /24, a new address for each guess",
       [](int i) { return "203.0.113." + std::to_string(i); }, 130, 100},
      {"clients of many networks", [](int i) { return "10." + std::to_string(i) + ".0.1"; }, 130,
       130},
  };
  for (const auto& c : cases) {
    int compared = 0;
    for (int i = 0; i < c.attempts; ++i) {
      // A new address for each guess keeps the bounds per address out of play, leaving those of
      // the client and its network.
      const std::string email = "spread" + std::to_string(i) + "@example.fr";
      if (post(listing(email, "----"), c.client(i)) == kIncorrect) ++compared;
    }
    EXPECT_EQ(compared, c.compared) << c.behaviour;
    forgetCounters();
  }
}

// Passes every statement to the real store and counts those that change the database (the
// transactions' own statements aside).
class WriteCountingStore final : public Store {
 public:
  WriteCountingStore(std::unique_ptr<Store> inner, std::atomic<int>& writes)
      : inner_(std::move(inner)), writes_(writes) {}
  Backend backend() const noexcept override { return inner_->backend(); }
  std::optional<Rows> runQuery(std::string_view sql, const Params& params) override {
    // Transaction sets its flags on this outer store, while inner_->query checks the flags of the
    // inner one. Without the copy the inner store would take a statement inside a transaction for
    // one outside it.
    inner_->inTransaction = inTransaction;
    inner_->conflictInTransaction = conflictInTransaction;
    return inner_->query(sql, params);
  }
  std::optional<std::int64_t> runExec(std::string_view sql, const Params& params) override {
    inner_->inTransaction = inTransaction;
    inner_->conflictInTransaction = conflictInTransaction;
    static constexpr std::string_view kControl[] = {"SET TRANSACTION", "START TRANSACTION", "BEGIN",
                                                    "COMMIT", "ROLLBACK"};
    // The comparison is by prefix because the statements can have more words: Transaction opens
    // with "BEGIN IMMEDIATE" on SQLite, which must not count as a write.
    const bool control = std::any_of(std::begin(kControl), std::end(kControl),
                                     [&](std::string_view word) { return sql.starts_with(word); });
    // Counted before the statement runs, so a write that fails or changes no row is seen as well.
    if (!control) ++writes_;
    return inner_->sqlExec(sql, params);
  }
  // The conflict flag is not copied back from the inner store. The outer settle() reaches the same
  // verdict by itself from this failure and from transactionOpen().
  Failure lastStatementFailure() const noexcept override { return inner_->lastFailure(); }
  bool transactionOpen() const noexcept override { return inner_->transactionOpen(); }
  bool broken() const noexcept override { return inner_->broken(); }
  // runTransaction calls this on the store it was given, so it has to be passed on to reach the
  // real connection.
  void willRetryConflicts(bool retrying) noexcept override { inner_->willRetryConflicts(retrying); }
  bool runScript(const std::string& script) override { return inner_->runScript(script); }

 private:
  std::unique_ptr<Store> inner_;
  // One counter shared by all connections of the pool, which run on different threads, hence
  // atomic. It has to outlive the stores that refer to it.
  std::atomic<int>& writes_;
};

// The owner listing reminders with the right code costs the database no write, and the owner's
// requests in parallel (a page opened in many tabs, a client behind one address) are all served:
// only a wrong guess is counted.
TEST_F(StrangerTest, ARightCodeWritesNothingAndParallelRightRequestsAreAllServed) {
  const std::string owner = "owner@example.fr";
  const std::string client = "198.51.100.20";
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, owner, "R1GH"), SaveResult::saved);
    // The first use of a right code is what makes an address a known one, and recording that is a
    // write. Marking it beforehand leaves nothing for the listing to record.
    ASSERT_TRUE(markVerified(*store, owner));
  }
  std::atomic<int> writes{0};
  // The pool calls this to open a connection, so each connection it hands out is wrapped. One that
  // failed to open is passed on untouched, with its error.
  StorePool counting([&] {
    Connection connection = openStore(service.settings.database);
    if (connection.store) {
      connection.store = std::make_unique<WriteCountingStore>(std::move(connection.store), writes);
    }
    return connection;
  });
  Actions actions(service.settings, counting, *service.mail);
  // Takes over the service's clock shift so that both count their windows at the same time.
  actions.limitClockShift = service.actions->limitClockShift;

  EXPECT_EQ(post(actions, listing(owner, "R1GH"), client), kListed);
  EXPECT_EQ(writes.load(), 0) << "the right code wrote to the database";

  constexpr int kParallel = 32;
  std::atomic<int> served{0};
  std::vector<std::string> others;
  std::mutex othersMutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&] {
      const std::string answer = post(actions, listing(owner, "R1GH"), client);
      if (answer == kListed) {
        ++served;
      } else {
        // Unexpected answers are collected under a lock and shown after the join, so a failure
        // reports what the service really said.
        std::lock_guard lock(othersMutex);
        others.push_back(answer);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(served.load(), kParallel) << (others.empty() ? std::string() : others.front());
  EXPECT_EQ(writes.load(), 0) << "parallel right codes wrote to the database";

  // The counting store does see writes: a wrong guess is counted.
  EXPECT_EQ(post(actions, listing(owner, "WR0N"), client), kIncorrect);
  EXPECT_GT(writes.load(), 0);
}

// Wrong guesses in parallel from many networks at one address: exactly the address's hourly
// bound of them is compared, the rest are refused, none fails.
TEST_F(StrangerTest, ParallelWrongGuessesAtOneAddressStopExactlyAtItsBound) {
  const std::string target = "target@example.fr";
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, target, "T4RG"), SaveResult::saved);
  }
  constexpr int kGuesses = 48;
  std::atomic<int> compared{0};
  std::atomic<int> refused{0};
  std::vector<std::string> others;
  std::mutex othersMutex;
  std::vector<std::thread> threads;
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] {
      // The codes run from X100 to X147, four characters like a stored code and none equal to the
      // real one. Each guess comes from a different network, so only the address's bound can stop
      // it.
      const std::string answer =
          post(listing(target, "X" + std::to_string(100 + i)), "10." + std::to_string(i) + ".0.1");
      if (answer == kIncorrect) {
        ++compared;
      } else if (answer == kLimited) {
        ++refused;
      } else {
        std::lock_guard lock(othersMutex);
        others.push_back(answer);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Checked for equality because both directions matter: two threads reading the same count would
  // let more than 30 through, and a transaction counted twice after a conflict would let through
  // fewer.
  EXPECT_EQ(compared.load(), 30);
  EXPECT_EQ(refused.load(), kGuesses - 30);
  // GoogleTest evaluates the streamed message when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(others.empty()) << others.front();
}

// Where and how a stand-in for a Galera node ends the open transaction of the next request.
struct AbortPlan {
  enum class Told {
    // The statement fails in a conflict (a deadlock error): how a node usually tells.
    onTheStatement,
    // The statement runs and is answered as if no transaction had been opened: how reads were
    // seen answered on a three-node cluster right after such an abort.
    never,
  };
  // Cleared as soon as the transaction has been ended, so a plan acts once. The test reads it
  // afterwards to be sure that it did act.
  bool armed = false;
  int at = 0;  // the body's statement (from 1) before which the transaction ends
  Told told = Told::never;
  int seen = 0;              // body statements run since the plan was armed
  bool beforeWrite = false;  // whether the statement was a write
};

// Passes every statement to the real store. Once armed, it rolls back the open transaction on
// the real connection right before the planned statement of a transaction's body, as a node
// does when a write replicated from another node needs a row that the transaction holds (a
// brute-force abort: MariaDB's own test galera/t/galera_bf_abort.test expects the deadlock
// error, 40001), and tells it as the plan says. What tells the client otherwise is the
// transaction flag of the server's answers (SERVER_STATUS_IN_TRANS, MariaDB's "OK_Packet"
// page), which the real store underneath reports.
class AbortingStore final : public Store {
 public:
  AbortingStore(std::unique_ptr<Store> inner, AbortPlan& plan)
      : inner_(std::move(inner)), plan_(plan) {}
  Backend backend() const noexcept override { return inner_->backend(); }
  std::optional<Rows> runQuery(std::string_view sql, const Params& params) override {
    // When the abort is told, the statement returns without reaching the real store, as one does
    // that failed. In the other case it goes on and runs outside any transaction.
    if (abortHere(false)) return std::nullopt;
    // The transaction flags are not copied here, so the inner store treats each statement as a
    // lone one and returns its plain result. The judgement is left to the settle() of this outer
    // store, which is the code being exercised.
    return inner_->query(sql, params);
  }
  std::optional<std::int64_t> runExec(std::string_view sql, const Params& params) override {
    if (abortHere(true)) return std::nullopt;
    return inner_->sqlExec(sql, params);
  }
  Failure lastStatementFailure() const noexcept override {
    // A conflict reported here makes settle() mark the transaction, and that mark is what leads
    // runTransaction to start the body again.
    return told_ ? Failure::conflict : inner_->lastFailure();
  }
  // Asks the real connection. After an untold abort this is the sole sign: settle() sees that no
  // transaction is open, drops the statement's result and marks a conflict.
  bool transactionOpen() const noexcept override { return inner_->transactionOpen(); }
  bool broken() const noexcept override { return inner_->broken(); }
  void willRetryConflicts(bool retrying) noexcept override { inner_->willRetryConflicts(retrying); }
  bool runScript(const std::string& script) override { return inner_->runScript(script); }

 private:
  // True when the statement is to fail in the conflict just made.
  bool abortHere(bool write) {
    // Reset for each statement; otherwise the ROLLBACK that follows a told abort would still
    // report the earlier conflict.
    told_ = false;
    // The count moves just inside a transaction's body: the opening statement runs before
    // inTransaction is set, and COMMIT or ROLLBACK run after close() has cleared it. The order of
    // the tests matters, since seen must not grow while the plan is not armed.
    if (!inTransaction || !plan_.armed || ++plan_.seen != plan_.at) return false;
    plan_.armed = false;
    plan_.beforeWrite = write;
    // Ends the transaction on the real connection while inTransaction of this store stays set, the
    // mismatch that the caller has to detect.
    inner_->sqlExec("ROLLBACK");
    told_ = plan_.told == AbortPlan::Told::onTheStatement;
    return told_;
  }

  std::unique_ptr<Store> inner_;
  AbortPlan& plan_;
  bool told_ = false;
};

// A request whose transaction the database ends at any one of its statements is run again
// whole: strangers still get ten codes in all for one address, each with its mail, and thirty
// wrong guesses compared. An abort told on no statement is seen in the database's next answer;
// when that answer is a write's, the write has run on its own: its unit is counted twice at
// worst (or its mail goes twice), never given.
TEST_F(StrangerTest, ARequestWhoseTransactionTheDatabaseEndsRunsAgainWhole) {
  // Declared before the pool, whose stores keep a reference to it, so it is destroyed after them.
  // Assigning a new plan therefore takes effect on connections that are already open.
  AbortPlan plan;
  StorePool aborting([&] {
    Connection connection = openStore(service.settings.database);
    if (connection.store) {
      connection.store = std::make_unique<AbortingStore>(std::move(connection.store), plan);
    }
    return connection;
  });
  Actions actions(service.settings, aborting, *service.mail);
  actions.limitClockShift = service.actions->limitClockShift;

  struct Flood {
    const char* behaviour;
    std::function<OrderedJson(const std::string&)> body;
    // Getting this answer means that the request passed its bound: a mailed code for the first
    // kind, a compared wrong guess for the second.
    std::string counted;  // the answer of a request that its bound let through
    int bound;
    bool mailed;  // whether each one counted is mailed to the address
  };
  const Flood floods[] = {
      {"codes", [](const std::string& address) { return codeFor(address); }, kSent, 10, true},
      // The guess's transaction starts with the locking read of the address's row.
      {"wrong guesses", [](const std::string& address) { return listing(address, "----"); },
       kIncorrect, 30, false},
  };
  const std::pair<AbortPlan::Told, const char*> ways[] = {{AbortPlan::Told::onTheStatement, "told"},
                                                          {AbortPlan::Told::never, "untold"}};
  for (const Flood& flood : floods) {
    // How many statements one request runs in its transactions: each is a place to end one.
    forgetCounters();
    // A place of -1 is out of reach, as seen counts up from 1. This run ends no transaction and
    // merely counts the statements where one could be ended.
    plan = {true, -1, AbortPlan::Told::never, 0, false};
    ASSERT_EQ(post(actions, flood.body("counting@example.fr"), "192.0.2.1"), flood.counted);
    const int statements = plan.seen;
    // Guards the loops below: if the statements bypassed the wrapped store, there would be no
    // places to try and the test would pass without having done anything.
    ASSERT_GT(statements, 5) << flood.behaviour;
    for (const auto& [told, way] : ways) {
      for (int at = 1; at <= statements; ++at) {
        forgetCounters();
        // A separate address for each way, place and kind, such as "told-3-10", so that neither a
        // code stored earlier nor its mails are mixed into this run.
        const std::string address = std::string(way) + "-" + std::to_string(at) + "-" +
                                    std::to_string(flood.bound) + "@example.fr";
        plan = {true, at, told, 0, false};
        const std::size_t before = service.sent().size();
        int counted = 0;
        // Two requests more than the bound: 12 for codes, 32 for guesses. The extra two show that
        // the bound still stops requests after a transaction was repeated.
        for (int i = 0; i < flood.bound + 2; ++i) {
          if (post(actions, flood.body(address), "10." + std::to_string(i) + ".0.1") ==
              flood.counted) {
            ++counted;
          }
        }
        const std::string behaviour = std::string(flood.behaviour) + ", " + way +
                                      " before statement " + std::to_string(at) +
                                      (plan.beforeWrite ? " (a write)" : " (a read)");
        // A plan still armed would mean that the requests did not get as far as the chosen
        // statement, and the counts below would describe an undisturbed run.
        ASSERT_FALSE(plan.armed) << behaviour << ": the transaction was ended";
        const auto mails = service.sent();
        // Looks at the mails sent since the start of this run and keeps those to its own address.
        // The list is copied first so that both iterators belong to the same container.
        const auto mailed =
            std::count_if(mails.begin() + static_cast<std::ptrdiff_t>(before), mails.end(),
                          [&](const mail::Message& m) { return m.to == address; });
        // An untold abort before a write lets that write commit alone, and the repeated
        // transaction writes it again. One unit may thus be used up twice, giving 9 or 10 codes
        // and 29 or 30 guesses, but not more than the bound; a mail may likewise go out once too
        // often.
        if (told == AbortPlan::Told::never && plan.beforeWrite) {
          EXPECT_GE(counted, flood.bound - 1) << behaviour;
          EXPECT_LE(counted, flood.bound) << behaviour;
          if (flood.mailed) {
            EXPECT_LE(mailed, counted + 1) << behaviour;
          }
        } else {
          // Here nothing is left over from the first attempt: a read changes nothing, and a write
          // whose abort was told did not run. The counts must therefore be exact.
          EXPECT_EQ(counted, flood.bound) << behaviour;
          if (flood.mailed) {
            EXPECT_EQ(mailed, counted) << behaviour << ": one mail per code";
          }
        }
      }
    }
  }
}

TEST_F(StrangerTest, ACodeCountsForADayOnly) {
  {
    auto store = service.pool->acquire();
    ASSERT_EQ(saveCode(*store, "day@example.fr", "D4Y1"), SaveResult::saved);
  }
  EXPECT_EQ(post(listing("day@example.fr", "D4Y1"), "198.51.100.1"), kListed);
  // Moves the time of the stored code back by 25 hours, or 90,000 seconds, just past a day. The
  // listing before it shows that the same code was accepted until then, so its age is what changed
  // the answer.
  service.pool->acquire()->sqlExec("UPDATE emails SET code_at = code_at - 25 * 3600");
  EXPECT_EQ(post(listing("day@example.fr", "D4Y1"), "198.51.100.1"), kIncorrect)
      << "a code mailed yesterday is no longer compared";
}

// Strangers from many networks ask for codes for new addresses until the hour's budget is
// spent: addresses that have verified before still get theirs.
TEST_F(StrangerTest, AFloodOfNewAddressesLeavesKnownAddressesTheirShareOfTheHourlyBudget) {
  Settings settings = service.settings;
  // Set on a copy, so the running service keeps its own budget. Twenty is small enough for forty
  // requests to exhaust the share of new addresses.
  settings.codeMailsPerHour = 20;
  Actions actions(settings, *service.pool, *service.mail);
  const std::string owner = "known@example.fr";
  ASSERT_EQ(post(actions, codeFor(owner), "192.0.2.1"), kSent);
  // Listing with the right code is what turns this address into a known one. When it asked for its
  // code a moment earlier, it still counted as new.
  ASSERT_EQ(post(actions, listing(owner, service.storedCode(owner)), "192.0.2.1"), kListed);
  int granted = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string client = "10." + std::to_string(i) + ".1.1";
    if (post(actions, codeFor("new" + std::to_string(i) + "@example.fr"), client) == kSent) {
      ++granted;
    }
  }
  // Four fifths of 20 is 16, and one of those went to the owner while still unknown, which leaves
  // 15. The remaining four are kept for known addresses, and the request below draws on them.
  EXPECT_EQ(granted, 15) << "four fifths of the budget for new addresses (the owner took one)";
  EXPECT_EQ(post(actions, codeFor(owner), "192.0.2.1"), kSent)
      << "a known address still gets a code";
}

TEST_F(StrangerTest, CodesAreBoundedPerNetworkAndARefusedRequestSpendsNoBudget) {
  struct Case {
    const char* behaviour;
    std::function<std::string(int)> client;
    int attempts;
    int granted;
  };
  // Both rows use a new address and a new client for each request, so neither of those bounds
  // applies. The network's own bound lets 60 of the 80 through.
  const Case cases[] = {
      {"one IPv4 /24", [](int i) { return "203.0.113." + std::to_string(i); }, 80, 60},
      {"one IPv6 /48", [](int i) { return "2001:db8:5:" + std::to_string(i) + "::1"; }, 80, 60},
  };
  for (const auto& c : cases) {
    int granted = 0;
    for (int i = 0; i < c.attempts; ++i) {
      if (post(codeFor("n" + std::to_string(i) + "@example.fr"), c.client(i)) == kSent) ++granted;
    }
    EXPECT_EQ(granted, c.granted) << c.behaviour;
    forgetCounters();
  }
  // An owner whose address is at its bound retries: the refusals cost the client nothing.
  const std::string client = "198.51.100.20";
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post(codeFor("retry@example.fr"), client), kSent);
  // These are refused because of the address, which has had its ten codes. The client has used 10
  // of its 30 at this point, and that must not change.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(post(codeFor("retry@example.fr"), client), kLimited);
  int granted = 0;
  for (int i = 0; i < 20; ++i) {
    if (post(codeFor("other" + std::to_string(i) + "@example.fr"), client) == kSent) ++granted;
  }
  // The ten codes granted before and these twenty make exactly the client's thirty. Had the twenty
  // refusals been charged to the client, none of these would have been granted.
  EXPECT_EQ(granted, 20) << "the client's budget holds its thirty codes";
}

// Anyone may ask for a code; asking must not give strangers a new budget of guesses, and the
// owner, with the newest mail, gets in whatever the strangers did.
TEST_F(StrangerTest, AskingForCodesGivesStrangersNoNewGuessesAndTheOwnerAlwaysGetsIn) {
  const std::string owner = "besieged@example.fr";
  ASSERT_EQ(post(codeFor(owner), "192.0.2.50"), kSent);
  int compared = 0;
  // Ten rounds of thirty guesses make 300 within one hour, each from another network. If asking
  // for a code reset the address's count, each round would have its guesses compared afresh.
  for (int round = 0; round < 10; ++round) {
    // Granted or not (the address's bound of mailed codes), it opens nothing.
    post(codeFor(owner), "10.200." + std::to_string(round) + ".1");
    for (int g = 0; g < 30; ++g) {
      const std::string client = "10." + std::to_string(round) + "." + std::to_string(g) + ".1";
      if (post(listing(owner, "----"), client) == kIncorrect) ++compared;
    }
  }
  EXPECT_LE(compared, 30) << "thirty guesses an hour on one address, whoever asks for codes";
  // The stored code is read at the end because the strangers' requests may have replaced it
  // several times. The owner's client has made no wrong guess, and the address's spent budget must
  // not stop it.
  EXPECT_EQ(post(listing(owner, service.storedCode(owner)), "192.0.2.50"), kListed)
      << "the owner gets in with the code of the newest mail";
  const auto mails = service.sent();
  ASSERT_FALSE(mails.empty());
  EXPECT_EQ(mails.back().to, owner);
}

// A service instance whose clock runs ahead opens no new windows of its own.
TEST_F(StrangerTest, AnInstanceWithAWrongClockCannotOpenTheBoundsEarly) {
  Actions ahead(service.settings, *service.pool, *service.mail);
  // Two hours ahead is more than the hour that the bounds cover. If this instance measured windows
  // by its own clock, the ten codes just granted would lie in the past for it, and it would grant
  // more.
  ahead.now = [] { return LimitClock::now() + std::chrono::hours(2); };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post(codeFor("clock@example.fr"), "192.0.2.9"), kSent);
  // Asks from another client, so the refusal comes from the address's bound, counted through the
  // other instance.
  EXPECT_EQ(post(ahead, codeFor("clock@example.fr"), "192.0.2.10"), kLimited);
  for (int i = 0; i < 10; ++i) post(listing("clock2@example.fr", "----"), "192.0.2.11");
  // Uses the same client as the ten guesses on purpose, because the bound of ten applies to the
  // pair of address and client.
  EXPECT_EQ(post(ahead, listing("clock2@example.fr", "----"), "192.0.2.11"), kLimited);
}

// Behind a trusted proxy: the forwarding header is walked from the right past trusted proxies,
// and only valid addresses count.
TEST_F(StrangerTest, TheClientIsTheFirstUntrustedHopFromTheRight) {
  auto postFrom = [&](const std::string& forwarded, const std::string& email) {
    httplib::Client client("127.0.0.1", service.port);
    auto result =
        client.Post(service.settings.endpointPath.c_str(), {{"X-Forwarded-For", forwarded}},
                    codeFor(email).dump(), "application/json");
    // A request without a response gives a text that differs from kSent, so a transport failure is
    // not counted as granted.
    return result ? result->body : std::string("<no answer>");
  };
  struct Case {
    const char* behaviour;
    std::function<std::string(int)> header;
    int granted;
  };
  // In each row one part of the header changes with every request. If that part were taken for the
  // client, all forty would be granted; thirty means that they were charged to a single client. In
  // the last row the walk goes past the trusted proxy, meets "bogus" and stops, so the proxy
  // itself is the client.
  const Case cases[] = {
      {"one client behind a chain of trusted proxies",
       [](int i) { return "203.0.113.5, 10.1.1." + std::to_string(i); }, 30},
      {"a client that writes its own header before an untrusted hop",
       [](int i) { return "192.0.2." + std::to_string(i) + ", 198.51.100.77"; }, 30},
      {"a hop that is no address ends the walk at the proxy before it",
       [](int i) { return "192.0.2." + std::to_string(i) + ", bogus, 10.9.9.9"; }, 30},
  };
  for (const auto& c : cases) {
    int granted = 0;
    for (int i = 0; i < 40; ++i) {
      // A new mail address each time, so the bound that is met is the client's and not an
      // address's.
      if (postFrom(c.header(i), "hop" + std::to_string(i) + "@example.fr") == kSent) ++granted;
    }
    EXPECT_EQ(granted, c.granted) << c.behaviour;
    forgetCounters();
  }
}

// Host and Origin agree with each other here but not with the site, so a check that merely
// compared the two headers would let the request through.
TEST_F(StrangerTest, AnOriginNamingTheHostItSentIsNotTheSite) {
  httplib::Client client("127.0.0.1", service.port);
  auto result = client.Post(service.settings.endpointPath.c_str(),
                            {{"Host", "evil.example"}, {"Origin", "https://evil.example"}},
                            codeFor("host@example.fr").dump(), "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 403);
}

TEST_F(StrangerTest, GuessesOnOneAddressStopAtAHundredADayWhateverTheHour) {
  const std::string owner = "daily@example.fr";
  ASSERT_EQ(post(codeFor(owner), "192.0.2.60"), kSent);
  int compared = 0;
  // Five hours of thirty guesses make 150. The hourly bound lets 30 through in each of the first
  // three hours, the daily one leaves 10 for the fourth and none for the fifth: 30 + 30 + 30 + 10
  // = 100.
  for (int hour = 0; hour < 5; ++hour) {
    for (int g = 0; g < 30; ++g) {
      const std::string client = "10." + std::to_string(hour) + "." + std::to_string(g) + ".1";
      if (post(listing(owner, "----"), client) == kIncorrect) ++compared;
    }
    // The shift ends at five hours, which keeps all the guesses within one day.
    service.actions->limitClockShift += 3600;
  }
  EXPECT_EQ(compared, 100);
  EXPECT_EQ(post(listing(owner, service.storedCode(owner)), "192.0.2.60"), kListed)
      << "the owner's newest mail still gets in";
}

// A store that counts the rows each writing statement changes.
class CountingStore : public Store {
 public:
  // Borrows the store instead of owning it, so the pool's handle has to stay alive for as long as
  // this object is used.
  explicit CountingStore(Store& inner) : inner_(inner) {}
  Backend backend() const noexcept override { return inner_.backend(); }
  std::optional<Rows> runQuery(std::string_view sql, const Params& params) override {
    return inner_.query(sql, params);
  }
  std::optional<std::int64_t> runExec(std::string_view sql, const Params& params) override {
    auto changed = inner_.sqlExec(sql, params);
    // The largest number of rows changed by one statement, which the test holds against the batch
    // size. A failed statement has no number and is left out, though it still adds to the
    // statement count.
    if (changed) largest = std::max(largest, *changed);
    ++statements;
    return changed;
  }
  Failure lastStatementFailure() const noexcept override { return inner_.lastFailure(); }
  bool transactionOpen() const noexcept override { return inner_.transactionOpen(); }
  bool runScript(const std::string& script) override { return inner_.runScript(script); }
  std::int64_t largest = 0;
  int statements = 0;

 private:
  Store& inner_;
};

TEST_F(StrangerTest, ClosedWindowsAreForgottenInSmallStatementsByEveryServingInstance) {
  auto fill = [&] {
    auto store = service.pool->acquire();
    // The 1,200 windows start two days back by the database's own clock, which puts them beyond
    // the longest window that purgeLimits is asked to keep.
    const char* sql =
        testing::backendName() == "mariadb"
            ? "INSERT INTO limits (bucket, window_start, hits) WITH RECURSIVE n(i) AS (SELECT 1 "
              "UNION ALL SELECT i + 1 FROM n WHERE i < 1200) SELECT LPAD(i, 64, '0'), "
              "UNIX_TIMESTAMP() - 2 * 86400, 1 FROM n"
            : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
              "INSERT INTO limits (bucket, window_start, hits) SELECT printf('%064d', i), "
              "CAST(strftime('%s', 'now') AS INTEGER) - 2 * 86400, 1 FROM n";
    if (testing::backendName() == "mariadb") {
      ASSERT_TRUE(store->runScript("SET SESSION max_recursive_iterations = 100000;"));
    }
    ASSERT_EQ(store->sqlExec(sql).value_or(0), 1200);
  };
  auto rows = [&] {
    return service.pool->acquire()->sqlQuery("SELECT COUNT(*) AS n FROM limits")[0].text("n");
  };
  fill();
  ASSERT_EQ(post(codeFor("fresh@example.fr"), "192.0.2.70"), kSent);
  // The number of counter rows that one request for a code leaves is taken from the table, not
  // written into the test: the total less the 1,200 old ones.
  const std::string fresh = std::to_string(std::stoi(rows()) - 1200);
  {
    auto store = service.pool->acquire();
    CountingStore counting(*store);
    // Batches of 500 take 500, 500 and 200 rows. The third is smaller than a batch, so the work
    // ends there and three statements are enough.
    EXPECT_EQ(purgeLimits(counting, kLongestLimitWindow.count(), 500).value_or(-1), 1200);
    EXPECT_LE(counting.largest, 500) << "no statement removes more than a batch";
    EXPECT_EQ(counting.statements, 3);
  }
  EXPECT_EQ(rows(), fresh) << "the open windows stay";

  fill();
  // The thread starts in the constructor and its first pass comes without waiting. As a local, the
  // tidier is joined before the fixture's pool goes away.
  Tidier tidier(*service.pool, std::chrono::milliseconds(20), [](const std::string&) {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls until the old rows are gone. The limit of 20 seconds ends the wait if the tidier does
  // not work, and the check below then fails with the count it finds.
  while (rows() != fresh && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rows(), fresh) << "a serving instance's tidier forgets them without any dispatch run";
}

}  // namespace
}  // namespace velmo::service
