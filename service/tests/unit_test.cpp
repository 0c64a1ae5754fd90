// Settings and the service's text encodings, with no server and no database.
#include <gtest/gtest.h>

#include <map>

#include "velmo/service/mail_queue.h"
#include "velmo/service/settings.h"
#include "velmo/service/wire.h"

namespace velmo::service {
namespace {

// Builds a lookup over a fixed map, so the tests do not depend on the real environment. The map is
// captured by value because the returned function outlives the argument. A missing name gives
// nullopt, which is distinct from a variable set to an empty string.
Environment environmentOf(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The password is quoted and contains both '=' and '#', so a parser that splits at the last '=' or
// cuts at '#' would spoil it.
const char* kFile =
    "# comment\n"
    "VELMO_DB_BACKEND=mariadb\n"
    "MYSQL_HOTE=localhost\nMYSQL_PORT=3306\nMYSQL_UTILISATEUR=velmo\n"
    "MYSQL_PASSWORD=\"p=ss#word\"\nMYSQL_NOM_BD=velmo\n"
    "VELMO_LISTEN_PORT=8080\nMAIL_TRANSPORT=outbox\nMAIL_OUTBOX_DIR=/var/outbox\n"
    "DKIM_KEY_FILE=/srv/velmo/service/secret/dkim_private.pem\n";

TEST(Settings, TrustedProxiesThatAreNoAddressOrNetworkAreRefusedAtStart) {
  struct Case {
    const char* list;
    bool accepted;
  };
  // Accepted entries may be separated with or without a space and may be single addresses or
  // networks. Refused ones break one rule each: an octet above 255, a prefix longer than 32 or 128
  // bits, a prefix that is empty or followed by a letter, and a host name.
  const Case cases[] = {
      {"10.0.0.0/8, 192.0.2.10,2001:db8::/48", true},
      {"::ffff:192.0.2.1", true},
      {"10.0.0.300", false},
      {"10.0.0.0/33", false},
      {"2001:db8::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/8x", false},
      {"proxy.example", false},
  };
  for (const auto& c : cases) {
    // The SQLite file is given each time because settings without a database are refused too; the
    // proxy list is then the sole reason for a refusal.
    auto result = parseSettings(
        std::string("VELMO_SQLITE_FILE=x.sqlite\nVELMO_TRUSTED_PROXIES=") + c.list + "\n",
        environmentOf({}));
    EXPECT_EQ(result.settings.has_value(), c.accepted) << c.list << ": " << result.error;
  }
}

TEST(Settings, TheFileSetsTheDatabaseUnlessTheEnvironmentAlreadyDoes) {
  // A password alone in the environment does not displace the file: the five database values are
  // taken as a group, never mixed.
  auto fromFile = parseSettings(kFile, environmentOf({{"MYSQL_PASSWORD", "ignored alone"}}));
  ASSERT_TRUE(fromFile.settings) << fromFile.error;
  const auto& db = fromFile.settings->database;
  EXPECT_EQ(db.backend, Backend::mariadb);
  EXPECT_EQ(db.host, "localhost");
  EXPECT_EQ(db.port, "3306");
  EXPECT_EQ(db.user, "velmo");
  EXPECT_EQ(db.password, "p=ss#word") << "quotes removed, = and # kept";
  EXPECT_EQ(db.name, "velmo");
  EXPECT_EQ(fromFile.settings->listenPort, 8080);
  EXPECT_EQ(fromFile.settings->mail.transport, "outbox");

  // Here the environment supplies the host and the user, so the whole group comes from it. The
  // password and port it lacks stay empty and are not filled in from the file, which would pair
  // one server's password with another's address.
  auto fromEnvironment = parseSettings(
      kFile, environmentOf({{"MYSQL_HOTE", "db.internal"}, {"MYSQL_UTILISATEUR", "svc"}}));
  ASSERT_TRUE(fromEnvironment.settings);
  const auto& env = fromEnvironment.settings->database;
  EXPECT_EQ(env.host, "db.internal");
  EXPECT_EQ(env.user, "svc");
  EXPECT_EQ(env.password, "") << "all five from the environment, none from the file";
  EXPECT_EQ(env.port, "");
}

TEST(Settings, DefaultsAndMistakes) {
  // Naming a SQLite file is enough to start: with no backend given, the rest comes from defaults.
  auto defaults = parseSettings("VELMO_SQLITE_FILE=x.sqlite\n", environmentOf({}));
  ASSERT_TRUE(defaults.settings);
  EXPECT_EQ(defaults.settings->listenAddress, "127.0.0.1");
  EXPECT_EQ(defaults.settings->listenPort, 7400);
  EXPECT_EQ(defaults.settings->endpointPath, "/api/velmo");
  EXPECT_EQ(defaults.settings->siteDir, "page/dist");
  EXPECT_EQ(defaults.settings->mail.smtpPort, 587);
  EXPECT_EQ(defaults.settings->outboxLimit, 10000);
  auto outbox = parseSettings(
      "VELMO_SQLITE_FILE=x\nVELMO_OUTBOX_LIMIT=5\nVELMO_MAIL_DRAIN_SECONDS=0\n", environmentOf({}));
  ASSERT_TRUE(outbox.settings) << outbox.error;
  EXPECT_EQ(outbox.settings->outboxLimit, 5);
  // Zero is a valid drain time, whereas an outbox limit of zero is among the mistakes below.
  EXPECT_EQ(outbox.settings->mailDrainSeconds, 0);
  // A live sender always finishes a sending inside its claim's lease.
  for (const auto timeout : {std::chrono::milliseconds(500), std::chrono::milliseconds(30000)}) {
    // The lease must exceed twice the timeout: more than 1000 ms for 500 ms, and more than 60000
    // ms for 30000 ms. A shorter one could let another sender claim a message that is still being
    // sent.
    EXPECT_GT(leaseFor(timeout), 2 * timeout);
  }

  struct Case {
    const char* behaviour;
    const char* text;
  };
  const Case mistakes[] = {
      {"mistyped key", "VELMO_SQLITE_FILE=x\nSMTP_PASWORD=x\n"},
      {"line without =", "VELMO_SQLITE_FILE=x\nSMTP_HOST\n"},
      {"port out of range", "VELMO_SQLITE_FILE=x\nVELMO_LISTEN_PORT=70000\n"},
      {"unknown backend", "VELMO_DB_BACKEND=postgres\n"},
      {"sqlite without file", "VELMO_DB_BACKEND=sqlite\n"},
      {"endpoint not a path", "VELMO_SQLITE_FILE=x\nVELMO_ENDPOINT_PATH=api\n"},
      {"an outbox that holds nothing", "VELMO_SQLITE_FILE=x\nVELMO_OUTBOX_LIMIT=0\n"},
      {"a negative drain", "VELMO_SQLITE_FILE=x\nVELMO_MAIL_DRAIN_SECONDS=-1\n"},
  };
  for (const Case& c : mistakes) {
    auto result = parseSettings(c.text, environmentOf({}));
    EXPECT_FALSE(result.settings) << c.behaviour;
    EXPECT_FALSE(result.error.empty()) << c.behaviour;
    // The message must not carry over the value together with its line end, as it would if it
    // quoted the text it had read.
    EXPECT_EQ(result.error.find("x\n"), std::string::npos);
  }
  auto secret = parseSettings("SMTP_PASSWORD=hunter2\nSMTP_PORT=abc\n", environmentOf({}));
  EXPECT_EQ(secret.error.find("hunter2"), std::string::npos) << "errors never quote values";
}

TEST(Wire, AnswersArePureAsciiWithEscapedSlashesAndKeysInOrder) {
  OrderedJson value;
  value["url"] = "https://velmo.test/?a=é";
  value["date"] = "🎬";
  // The emoji lies above U+FFFF, so it takes two escapes, a surrogate pair: U+1F3AC becomes d83c
  // and dfac. The url stays ahead of date because insertion order is kept; sorted keys would swap
  // them.
  EXPECT_EQ(asciiJson(value), R"({"url":"https:\/\/velmo.test\/?a=\u00e9","date":"\ud83c\udfac"})");
  // The parsed string holds one backslash followed by a slash. Each is escaped separately, giving
  // three backslashes before the slash.
  EXPECT_EQ(asciiJson(OrderedJson::parse(R"({"s":"a\\/b"})")), R"({"s":"a\\\/b"})");
}

TEST(Wire, Base64AndPercentEncoding) {
  // The prefixes of "foobar" cover input lengths that leave 0, 1 or 2 bytes over, hence no, two or
  // one padding signs. The last pair yields '+' and '/', the two signs that differ in the URL-safe
  // alphabet.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), std::optional<std::string>(plain));
  }
  EXPECT_EQ(base64Decode("Zm9v!"), std::nullopt);
  // Padding is accepted at the end, not in the middle of a group.
  EXPECT_EQ(base64Decode("Z=9v"), std::nullopt);
  EXPECT_EQ(percentEncode("+/=aZ09"), "%2B%2F%3DaZ09");
  // Hex digits may be in either case, and a '%' without two hex digits after it is kept as it
  // stands.
  EXPECT_EQ(percentDecode("%2B%2f%3D%zz"), "+/=%zz");
}

TEST(Wire, RenewLinkAndTitleOfStoredPayloads) {
  const std::string records = R"({"program":{"title":"Zoé"},"a":1})";
  // The payload is rewritten as ASCII JSON with its key order kept, then encoded in base64, then
  // percent-encoded, since '+', '/' and '=' have meanings of their own in a URL.
  EXPECT_EQ(renewLinkValue(records),
            percentEncode(base64(R"({"program":{"title":"Zo\u00e9"},"a":1})")));
  EXPECT_EQ(programTitle(records), std::optional<std::string>("Zoé"));
  // Valid JSON of the wrong shape gives no title and must not throw: a number as title, an array
  // as program, or an array at the top.
  EXPECT_EQ(programTitle(R"({"program":{"title":5}})"), std::nullopt);
  EXPECT_EQ(programTitle(R"({"program":[]})"), std::nullopt);
  EXPECT_EQ(programTitle("[1]"), std::nullopt);
  // Text that is not JSON gives no link value at all, so callers have to handle nullopt.
  EXPECT_EQ(renewLinkValue("{"), std::nullopt);
}

}  // namespace
}  // namespace velmo::service
