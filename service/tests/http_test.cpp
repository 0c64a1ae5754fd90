// The endpoint and the web site through a real server on 127.0.0.1, against the backend under
// test. Mail goes to a recording mailer: what is sent is the point here, not how it travels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "running_service.h"
#include "service_test_support.h"
#include "velmo/service/actions.h"
#include "velmo/service/backends.h"
#include "velmo/service/http_server.h"
#include "velmo/service/site.h"
#include "velmo/service/storage.h"
#include "velmo/service/wire.h"

namespace velmo::service {
namespace {

namespace fs = std::filesystem;
using testing::RecordingMailer;
using testing::Service;
using testing::TempDir;
using testing::writeFile;

class HttpTest : public ::testing::Test {
 protected:
  TempDir dir;
  Service service{dir.path()};
};

constexpr const char* kNoEmail =
    R"({"success":false,"error":{"code":"missing_parameters","message":"L'email n'a pas \u00e9t\u00e9 sp\u00e9cifi\u00e9."}})";
constexpr const char* kReminderMissing =
    R"({"success":false,"error":{"code":"missing_parameters","message":"Trois param\u00e8tres doivent \u00eatre fournis : 'records', 'email' et 'code'."}})";
constexpr const char* kListMissing =
    R"({"success":false,"error":{"code":"missing_parameters","message":"Deux param\u00e8tres doivent \u00eatre fournis : 'email' et 'code'."}})";
constexpr const char* kIncorrect =
    R"({"success":false,"error":{"code":"incorrect_code","message":"Le code fourni ne correspond pas \u00e0 l'email."}})";

const std::string kPayload =
    R"({"startDate":"2026-12-20","channel":"France 2","profile":7,"program":{"title":"Zoé & <Les \"Amis\">","before":"21","after":"20"}})";

TEST_F(HttpTest, RefusalsCarryTheExactTextsInAscii) {
  struct Case {
    const char* behaviour;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"check_email without email", R"({"action":"check_email"})", kNoEmail},
      {"check_email with an empty email", R"({"action":"check_email","email":""})", kNoEmail},
      {"check_email with a number for email", R"({"action":"check_email","email":5})", kNoEmail},
      {"reminder without date",
       R"({"action":"reminder","email":"a@b.fr","code":"AAAA","records":{}})", kReminderMissing},
      {"reminder with records null",
       R"({"action":"reminder","email":"a@b.fr","code":"AAAA","date":"2026-12-20","records":null})",
       kReminderMissing},
      {"reminder with a date that is no day",
       R"({"action":"reminder","email":"a@b.fr","code":"AAAA","date":"2026-02-30","records":{}})",
       kReminderMissing},
      {"get_reminders without code", R"({"action":"get_reminders","email":"a@b.fr"})",
       kListMissing},
      {"get_reminders with an empty email", R"({"action":"get_reminders","email":"","code":"A"})",
       kListMissing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service.answer(c.body), c.answer) << c.behaviour;
  }
  EXPECT_TRUE(service.sent().empty()) << "no refusal sends anything";
  EXPECT_EQ(service.storedCode("a@b.fr"), "") << "no refusal stores anything";
}

TEST_F(HttpTest, RequestsWithoutParametersGetAnEmptyAnswer) {
  EXPECT_EQ(service.answer("not json"), "");
  EXPECT_EQ(service.answer(R"(["check_email"])"), "");
  EXPECT_EQ(service.answer(R"({"action":"send_reminders"})"), "") << "never a command-line action";
  EXPECT_EQ(service.answer(R"({"action":"unknown"})"), "");
  EXPECT_EQ(service.answer(R"({"action":["check_email"],"email":"a@b.fr"})"), "");
  EXPECT_EQ(service.answer("{\"action\":\"check_email\",\"email\":\"\xff\xfe\"}"), "")
      << "invalid UTF-8 is not JSON";
  auto get = service.get(service.settings.endpointPath);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "");
  EXPECT_TRUE(service.sent().empty());
}

TEST_F(HttpTest, TheBodyIsReadWhateverItsDeclaredType) {
  auto result = service.post(R"({"action":"check_email","email":"zoe@example.fr"})",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, R"({"success":true})");
}

TEST_F(HttpTest, CheckEmailStoresAndMailsACodeAndAWrongCodeReplacesIt) {
  const std::string email = "zoé.o'brien@example.fr";
  EXPECT_EQ(service.answer(R"({"action":"check_email","email":"zoé.o'brien@example.fr"})"),
            R"({"success":true})");
  const std::string first = service.storedCode(email);
  ASSERT_EQ(first.size(), 4u);
  auto sent = service.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, email);
  EXPECT_EQ(sent[0].subject, "Vérification de l'email : " + first);
  EXPECT_NE(sent[0].html.find(first), std::string::npos);

  // The first code works, then a wrong one replaces it: the old code no longer works.
  const std::string list = R"({"action":"get_reminders","email":"zoé.o'brien@example.fr","code":")";
  EXPECT_EQ(service.answer(list + first + "\"}"), R"({"success":true,"reminders":[]})");
  EXPECT_EQ(service.answer(list + "ZZZZZ\"}"), kIncorrect);
  const std::string second = service.storedCode(email);
  EXPECT_NE(second, first);
  sent = service.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].subject, "Vérification de l'email : " + second);
  EXPECT_EQ(service.answer(list + first + "\"}"), kIncorrect);
  EXPECT_EQ(service.answer(list + service.storedCode(email) + "\"}"),
            R"({"success":true,"reminders":[]})");
}

TEST_F(HttpTest, RemindersAreStoredAsSentAndListedWithTheirRenewLink) {
  {
    auto store = service.pool->acquire();
    saveCode(*store, "zoe@example.fr", "K3Y9");
  }
  OrderedJson request;
  request["action"] = "reminder";
  request["email"] = "zoe@example.fr";
  request["code"] = "K3Y9";
  request["date"] = testing::dayFromNow(5);
  request["records"] = OrderedJson::parse(kPayload);
  EXPECT_EQ(service.answer(request.dump()), R"({"success":true})");
  EXPECT_EQ(service.answer(request.dump()), R"({"success":true})") << "same day twice is kept";
  request["code"] = "k3y9";
  EXPECT_EQ(service.answer(request.dump()), kIncorrect) << "codes compare case-sensitively";
  EXPECT_NE(service.storedCode("zoe@example.fr"), "K3Y9") << "a refused code replaces the old one";
  request["code"] = "K3Y9";
  EXPECT_EQ(service.answer(request.dump()), kIncorrect) << "the old code no longer works";
  ASSERT_EQ(service.sent().size(), 2u) << "each refusal e-mails a new code";
  EXPECT_EQ(service.sent()[1].to, "zoe@example.fr");

  {
    auto store = service.pool->acquire();
    auto stored = remindersOf(*store, "zoe@example.fr").value();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].records, kPayload) << "UTF-8 as sent, key order kept, not escaped";
    saveCode(*store, "zoe@example.fr", "K3Y9");
  }
  const std::string raw =
      service.answer(R"({"action":"get_reminders","email":"zoe@example.fr","code":"K3Y9"})");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    EXPECT_LT(static_cast<unsigned char>(raw[i]), 0x80) << "pure ASCII: " << raw;
    if (raw[i] == '/') {
      EXPECT_EQ(raw[i - 1], '\\') << "slashes escaped: " << raw;
    }
  }
  const std::string prefix =
      R"({"success":true,"reminders":[{"url":"https:\/\/velmo.test\/?renew=)";
  ASSERT_EQ(raw.rfind(prefix, 0), 0u) << raw;
  OrderedJson answer = OrderedJson::parse(raw);
  ASSERT_EQ(answer["reminders"].size(), 2u);
  EXPECT_EQ(answer["reminders"][1]["date"], testing::dayFromNow(5));
  const std::string url = answer["reminders"][0]["url"];
  auto decoded = base64Decode(percentDecode(url.substr(url.find("?renew=") + 7)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(OrderedJson::parse(*decoded), OrderedJson::parse(kPayload));
}

TEST_F(HttpTest, ErrorLogMailsTheBodyAsReceivedAndAnswersNothing) {
  const std::string body = R"({"action":"error_log","data":{"url":"/api/v1/epg","é":[1,2]}})";
  auto result = service.post(body, "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "");
  auto sent = service.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "dev@velmo.test");
  EXPECT_EQ(sent[0].subject, "VELMO Erreur");
  EXPECT_EQ(sent[0].html, mail::errorReportEmail("dev@velmo.test", body).html);
}

TEST_F(HttpTest, AFailedSendingIsLoggedNeverAnswered) {
  service.mailer.answerWith(mail::SendStatus::permanentFailure, "relay refused the login");
  EXPECT_EQ(service.answer(R"({"action":"check_email","email":"a@b.fr"})"), R"({"success":true})");
  EXPECT_NE(service.logText().find("ERROR: relay refused the login"), std::string::npos);
}

TEST_F(HttpTest, ErrorStoreReportsTravelWithATimeKeyAndTheStoresVerdict) {
  httplib::Server store;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;
  int status = 201;
  store.Put("/errors", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    received.emplace_back(req.get_header_value("Content-Type"), req.body);
    res.status = status;
  });
  const int port = store.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { store.listen_after_bind(); });
  service.settings.errorStoreUrl = "http://127.0.0.1:" + std::to_string(port) + "/errors";

  const std::string report = R"({"action":"_error_log","data":{"m":"é/x"},"page":"guide"})";
  EXPECT_EQ(service.answer(report), "OK");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "application/json");
    EXPECT_EQ(received[0].second,
              R"({"action":"_error_log","page":"guide","20261215123456":{"m":"\u00e9\/x"}})");
    status = 500;
  }
  EXPECT_EQ(service.answer(report), "Error: code 500");
  EXPECT_EQ(service.answer(R"({"action":"_error_log","page":"guide"})"), "KO");
  EXPECT_NE(service.logText().find("'data' is missing from 'error_log' call."), std::string::npos);
  store.stop();
  thread.join();
  service.settings.errorStoreUrl =
      "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/errors";
  EXPECT_EQ(service.answer(report), "Error: invalid");
}

TEST_F(HttpTest, OversizedAndHostileRequestsNeitherCrashNorLeak) {
  auto big = service.post(std::string(200 * 1024, '{'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "");
  EXPECT_EQ(service.answer(std::string(10000, '[') + std::string(10000, ']')), "");
  EXPECT_EQ(service.answer(R"({"action":"check_email","email":"a@b.fr","email":"c@d.fr"})"),
            R"({"success":true})");
  EXPECT_EQ(service.answer(R"({"action":"check_email","email":"a@b.fr"})"), R"({"success":true})")
      << "still serving";
}

TEST_F(HttpTest, CrossOriginCallsAreAllowedOnlyFromConfiguredOrigins) {
  httplib::Client client("127.0.0.1", service.port);
  auto allowed =
      client.Options(service.settings.endpointPath.c_str(), {{"Origin", "http://127.0.0.1:5173"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
  auto other = client.Options(service.settings.endpointPath.c_str(),
                              {{"Origin", "https://elsewhere.example"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
}

TEST(HttpUnavailable, NoDatabaseGivesAMessageForTheUserAndKeepsTheDriverTextInTheLog) {
  TempDir dir;
  Service service(dir.path(), [&](Settings& settings) {
    settings.database.backend = Backend::sqlite;
    settings.database.sqliteFile = dir.path() / "missing-folder" / "db.sqlite";
  });
  const std::string raw = service.answer(R"({"action":"check_email","email":"a@b.fr"})");
  EXPECT_EQ(
      raw,
      R"({"success":false,"error":{"code":"database_unavailable","message":"Le service est momentan\u00e9ment indisponible. Veuillez r\u00e9essayer plus tard."}})");
  EXPECT_NE(service.logText().find("Impossible de se connecter à la base de données.... "),
            std::string::npos);
  EXPECT_EQ(service.answer(R"({"action":"error_log","x":1})"), "");
  EXPECT_TRUE(service.sent().empty())
      << "without the store its bounds cannot be checked: no unbounded mail to the developer";
}

// A connected socket to the service, or -1.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string rawPost(const std::string& body) {
  return "POST /api/velmo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string readAll(int fd) {
  std::string answer;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.find("}") != std::string::npos) break;
  }
  return answer;
}

TEST(HttpAbandoned, ARequestWhoseClientHungUpWhileItWaitedForAWorkerIsNotRun) {
  for (const bool hangsUp : {true, false}) {
    SCOPED_TRACE(hangsUp ? "the client hangs up" : "the client waits");
    TempDir dir;
    Service service(dir.path(), [](Settings& settings) {
      settings.httpThreads = 1;
      settings.actionQueue = 1;
      testing::openEmptyStore(settings.database);
    });
    // The one worker is held by an error report whose store answers once released.
    httplib::Server store;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    store.Put("/errors", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      res.status = 201;
    });
    const int storePort = store.bind_to_any_port("127.0.0.1");
    std::thread storeThread([&] { store.listen_after_bind(); });
    service.settings.errorStoreUrl = "http://127.0.0.1:" + std::to_string(storePort) + "/errors";
    std::thread holder([&] { service.answer(R"({"action":"_error_log","data":{"x":1}})"); });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return holding; });
    }

    const int waiting = connectTo(service.port);
    ASSERT_GE(waiting, 0);
    const std::string request = rawPost(R"({"action":"check_email","email":"gone@example.fr"})");
    ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Proof that it waits in the queue: the queue of one is full for the next request.
    // (A probe that came first would itself wait, and be given up after its read time-out.)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Client prober("127.0.0.1", service.port);
    prober.set_read_timeout(std::chrono::seconds(2));
    auto probe = prober.Post(service.settings.endpointPath.c_str(), "not json", "text/plain");
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->status, 503);
    if (hangsUp) ::close(waiting);
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
    holder.join();
    // One worker runs the queue in order: once a later request is answered, the waiting one
    // has had its turn. (Sent before the worker took the waiting one, it is told to retry.)
    auto later = service.post(R"({"action":"check_email","email":"after@example.fr"})");
    while (later && later->status == 503) {
      later = service.post(R"({"action":"check_email","email":"after@example.fr"})");
    }
    ASSERT_TRUE(later);
    EXPECT_EQ(later->body, R"({"success":true})");
    EXPECT_NE(service.storedCode("after@example.fr"), "");
    if (hangsUp) {
      EXPECT_EQ(service.storedCode("gone@example.fr"), "") << "no code drawn for nobody";
      EXPECT_EQ(service.sent().size(), 1u) << "only the later request's mail";
    } else {
      EXPECT_NE(readAll(waiting).find(R"({"success":true})"), std::string::npos);
      ::close(waiting);
      EXPECT_NE(service.storedCode("gone@example.fr"), "");
      std::string recipients;
      for (const auto& message : service.sent()) recipients += message.to + " ";
      EXPECT_EQ(service.sent().size(), 2u) << recipients;
    }
    store.stop();
    storeThread.join();
  }
}

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.path() / "site" / "index.html", "<!doctype html><title>velmo</title>");
    writeFile(dir.path() / "site" / "assets" / "app-1a2b.js", "console.log(1)");
    writeFile(dir.path() / "site" / ".htaccess", "Require all denied");
    writeFile(dir.path() / "windows" / "version.json", R"({"current":"1.2.0"})");
    writeFile(dir.path() / "windows" / "velmo.exe", "MZ-installer");
    writeFile(dir.path() / "conf" / "velmo-service.conf", "MYSQL_PASSWORD=top-secret-1");
    writeFile(dir.path() / "conf" / "secret" / "dkim_private.pem", "top-secret-2");
    writeFile(dir.path() / "conf" / "secret" / ".htaccess", "Require all denied");
    writeFile(dir.path() / "conf" / "CMakeLists.txt", "top-secret-4 (a service source)");
    writeFile(dir.path() / "outside.txt", "top-secret-3");
  }
  TempDir dir;
};

TEST_F(SiteTest, ServesThePageTheFeedAndTheInstallerAndNothingElse) {
  Service service(dir.path());
  struct Case {
    const char* behaviour;
    std::string path;
    int status;
    std::string body;
  };
  const std::string index = "<!doctype html><title>velmo</title>";
  const Case cases[] = {
      {"root is the page", "/", 200, index},
      {"unknown path falls back to the page", "/renew/deep/link", 200, index},
      {"renew link query", "/?renew=eyJ4IjoxfQ%3D%3D", 200, index},
      {"build asset", "/assets/app-1a2b.js", 200, "console.log(1)"},
      {"update feed", "/windows/version.json", 200, R"({"current":"1.2.0"})"},
      {"installer", "/windows/velmo.exe", 200, "MZ-installer"},
      {"other file of the windows folder", "/windows/other.txt", 404, ""},
      {"hidden rule file", "/.htaccess", 404, ""},
      {"parent folder", "/../conf/velmo-service.conf", 404, ""},
      {"encoded parent folder", "/%2e%2e/conf/secret/dkim_private.pem", 404, ""},
      {"encoded slash", "/..%2fconf%2fvelmo-service.conf", 404, ""},
      {"windows then parent", "/windows/../conf/velmo-service.conf", 404, ""},
      {"encoded windows parent", "/windows/%2E%2E%2Foutside.txt", 404, ""},
      {"backslash", "/..\\outside.txt", 404, ""},
  };
  for (const Case& c : cases) {
    auto result = service.get(c.path);
    ASSERT_TRUE(result) << c.behaviour;
    EXPECT_EQ(result->status, c.status) << c.behaviour;
    EXPECT_EQ(result->body, c.body) << c.behaviour;
    EXPECT_EQ(result->body.find("top-secret"), std::string::npos) << c.behaviour;
  }
  auto asset = service.get("/assets/app-1a2b.js");
  EXPECT_EQ(asset->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

// The page's policy, written by its build beside it, goes with its documents (a renew link's
// fallback too), never with other files; a file of another shape, or one that would break the
// header, sends none.
TEST_F(SiteTest, SendsThePagesContentPolicyWithItsDocuments) {
  const std::string policy =
      "default-src 'self'; script-src 'self' 'sha256-abc'; frame-ancestors 'none'";
  writeFile(dir.path() / "site" / "content-policy.json",
            R"({"scripts":["'sha256-abc'"],"site":")" + policy + R"(","window":"x"})");
  {
    Service service(dir.path());
    for (const char* path : {"/", "/index.html", "/?renew=eyJ4IjoxfQ%3D%3D", "/renew/deep/link"}) {
      auto result = service.get(path);
      ASSERT_TRUE(result) << path;
      EXPECT_EQ(result->get_header_value("Content-Security-Policy"), policy) << path;
    }
    auto asset = service.get("/assets/app-1a2b.js");
    ASSERT_TRUE(asset);
    EXPECT_FALSE(asset->has_header("Content-Security-Policy"));
  }
  EXPECT_EQ(sitePolicyFrom(R"({"site":"a\r\nSet-Cookie: x=1"})"), "");
  EXPECT_EQ(sitePolicyFrom(R"({"site":7})"), "");
  EXPECT_EQ(sitePolicyFrom("[[[["), "");
  EXPECT_EQ(sitePolicyFrom(R"({"site":"default-src 'none'"})"), "default-src 'none'");
}

TEST_F(SiteTest, AMisplacedSiteFolderStillNeverServesSettingsKeysOrDatabase) {
  // The site folder set to the folder that holds the settings and the key by mistake.
  Service service(dir.path(), [&](Settings& settings) {
    settings.siteDir = dir.path();
    settings.settingsFile = dir.path() / "conf" / "velmo-service.conf";
    settings.database.backend = Backend::sqlite;
    settings.database.sqliteFile = dir.path() / "test.sqlite";
  });
  for (const char* path :
       {"/conf/velmo-service.conf", "/conf/secret/dkim_private.pem", "/conf/secret/.htaccess",
        "/conf/", "/conf/CMakeLists.txt", "/test.sqlite", "/test.sqlite-wal"}) {
    auto result = service.get(path);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
    EXPECT_EQ(result->body.find("top-secret"), std::string::npos) << path;
  }
  auto plain = service.get("/outside.txt");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200) << "other files of that folder remain served";
}

}  // namespace
}  // namespace velmo::service
