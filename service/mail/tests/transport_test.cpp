// Both transports end to end: a real SMTP relay on loopback (STARTTLS and AUTH required) and
// the outbox folder, read back by an independent parser and DKIM verifier.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "mail_test_support.h"
#include "velmo/mail/mailer.h"
#include "velmo/mail/templates.h"

namespace velmo::mail {
namespace {

namespace fs = std::filesystem;
using test::SmtpServer;

// Given both to the mailer's settings and to the independent reader, so signing and checking name
// the same key.
constexpr auto kSelector = "mail2026";
constexpr auto kDomain = "velmo.test";
const SiteSettings kSite{"https://velmo.example/", ""};

// Holds only what both transports share. The transport and its target keep their defaults, which
// the row without a relay host in the last test relies on.
MailSettings baseSettings() {
  MailSettings s;
  s.senderAddress = "contact@velmo.test";
  s.dkimDomain = kDomain;
  s.dkimSelector = kSelector;
  s.dkimKeyFile = (test::testKeys() / "dkim_private.pem").string();
  s.timeout = std::chrono::seconds(15);
  return s;
}

MailSettings smtpSettings(const SmtpServer& server) {
  MailSettings s = baseSettings();
  s.transport = "smtp";
  s.smtpHost = "127.0.0.1";
  s.smtpPort = server.port();
  // The login must equal the defaults of SmtpServer::Options, which the relay is started with;
  // changing one side alone makes these sendings fail at login.
  s.smtpUser = "relay-user";
  s.smtpPassword = "relay-secret";
  s.caFile = (test::testKeys() / "ca.pem").string();
  return s;
}

// A loopback port with nobody listening.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays 0, which asks the system for a free one; getsockname then tells which was
  // given. The socket never listens and is closed, so a connection to that port is refused.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The body travels inside JSON as base64, because a JSON string must be valid text and could not
// carry arbitrary bytes unchanged.
std::string decodedBody(const nlohmann::json& seen) {
  return test::base64Decode(seen.at("body_base64").get<std::string>());
}

TEST(SmtpTransport, VerificationEmailArrivesSignedWithItsCodeInTitleAndBody) {
  SmtpServer server;
  auto mailer = makeMailer(smtpSettings(server));
  std::ostringstream out;
  const auto delivery =
      sendMail(*mailer, verificationEmail("alice@example.org", "AB3Z", kSite), out);
  ASSERT_TRUE(delivery.sent()) << out.str();
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(delivery.recipient, "alice@example.org");

  const auto messages = server.messages();
  // Asserted, not just expected: the lines below index the first message and its envelope.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(server.recipients(0), std::vector<std::string>{"alice@example.org"});
  const auto seen = test::inspect(messages[0], kSelector, kDomain);
  EXPECT_TRUE(seen.at("dkim").get<bool>());
  const auto& tags = seen.at("dkim_tags");
  EXPECT_EQ(tags.at("a"), "rsa-sha256");
  EXPECT_EQ(tags.at("c"), "relaxed/relaxed");
  EXPECT_EQ(tags.at("d"), kDomain);
  EXPECT_EQ(tags.at("s"), kSelector);
  EXPECT_EQ(tags.at("i"), "@velmo.test");
  EXPECT_FALSE(tags.contains("z")) << "no copied header fields";
  // Header names are case-insensitive and the signer may list them in any case, so the list is
  // lowered before the search.
  std::string signedFields = tags.at("h");
  for (char& ch : signedFields)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char* field : {"from", "to", "subject", "date", "message-id", "reply-to"}) {
    EXPECT_NE(signedFields.find(field), std::string::npos) << field << " unsigned";
  }

  // Checked twice: here as the reader decodes it, then in the raw headers, where the accented text
  // must travel as a base64 encoded word and not as bare UTF-8.
  EXPECT_EQ(seen.at("subject"), "Vérification de l'email : AB3Z");
  EXPECT_NE(seen.at("raw_headers").get<std::string>().find("Subject: =?UTF-8?B?"),
            std::string::npos);
  EXPECT_EQ(seen.at("from"), "velmo <contact@velmo.test>");
  EXPECT_EQ(seen.at("reply_to"), "velmo <contact@velmo.test>");
  EXPECT_EQ(seen.at("to"), "alice@example.org");
  EXPECT_TRUE(seen.at("cc").is_null());
  EXPECT_FALSE(seen.at("multipart").get<bool>()) << "no plain-text alternative";
  EXPECT_EQ(seen.at("content_type"), "text/html");
  EXPECT_EQ(seen.at("charset"), "utf-8");
  EXPECT_TRUE(seen.at("date").is_string());
  EXPECT_TRUE(seen.at("message_id").get<std::string>().ends_with("@velmo.test>"));

  const std::string html = decodedBody(seen);
  EXPECT_NE(html.find("<title>Vérification de l'email : AB3Z</title>"), std::string::npos);
  // Pins the exact style, line break and indentation around the code, so a change to the layout of
  // the template must be made here too.
  EXPECT_NE(html.find("letter-spacing:8px;line-height:1;text-align:center;color:#FFFFFF;\"\n"
                      "      >AB3Z</div>"),
            std::string::npos);
}

TEST(SmtpTransport, AChangedMessageFailsVerification) {
  SmtpServer server;
  auto mailer = makeMailer(smtpSettings(server));
  std::ostringstream out;
  ASSERT_TRUE(sendMail(*mailer, verificationEmail("alice@example.org", "Q7K2", kSite), out).sent())
      << out.str();
  const std::string raw = server.messages().at(0);
  // The untouched message has to verify first; otherwise the failures below would prove nothing
  // about the changes.
  ASSERT_TRUE(test::inspect(raw, kSelector, kDomain).at("dkim").get<bool>());

  // Skips the four characters of the blank line that ends the headers, so the offset counts from
  // the first byte of the body.
  const auto bodyStart = raw.find("\r\n\r\n") + 4;
  struct Row {
    const char* behaviour;
    std::size_t offset;
  };
  // "Subject: =?UTF-8?B?" is 19 characters long, so offset 20 falls inside the encoded text of the
  // subject and leaves the header's name and encoding marks intact.
  const Row rows[] = {
      {"one byte of the body", bodyStart + 40},
      {"one byte of the subject", raw.find("Subject: ") + 20},
  };
  for (const auto& row : rows) {
    std::string tampered = raw;
    // Picks the other letter when the byte is already 'A', so the message really differs. A letter
    // is used because relaxed canonicalization forgives some changes of white space.
    tampered[row.offset] = tampered[row.offset] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(test::inspect(tampered, kSelector, kDomain).at("dkim").get<bool>())
        << row.behaviour;
  }
}

TEST(SmtpTransport, FailuresWriteOneErrorLineAndSendNothing) {
  SmtpServer server;
  // Each relay fails in its own way, and all three stay up for the whole table so that their mail
  // folders can be checked at the end.
  SmtpServer plainServer(SmtpServer::Options{.tls = false});
  SmtpServer quotaServer(SmtpServer::Options{.refuseMailFrom = "554 5.7.0 Daily quota exceeded"});
  struct Row {
    const char* behaviour;
    MailSettings settings;
    std::string to;
    SendStatus status;
    // Only a fragment of the reason, so the wording around it may vary: "imeout" matches both
    // "Timeout" and "timeout".
    std::string reasonPart;
  };
  MailSettings wrongPassword = smtpSettings(server);
  wrongPassword.smtpPassword = "not-the-secret";
  // Same credentials as elsewhere, but this relay runs with --no-tls: the sending must stop before
  // the login.
  MailSettings noStartTls = smtpSettings(plainServer);
  MailSettings unreachable = smtpSettings(server);
  unreachable.smtpPort = closedPort();
  MailSettings noKey = smtpSettings(server);
  noKey.dkimKeyFile = (test::testKeys() / "missing.pem").string();
  MailSettings untrusted = smtpSettings(server);
  untrusted.caFile = (test::testKeys() / "other_ca.pem").string();

  MailSettings hanging = smtpSettings(server);
  // Shortens the 15 seconds of baseSettings, since this row lasts as long as the timeout does.
  hanging.timeout = std::chrono::seconds(2);

  const std::string ok = "alice@example.org";
  // The status follows whose fault it is, not just the reply code. Trouble with the relay, the
  // settings or the sender is transient even when the reply is 554, so the message can be sent
  // later. Only a refusal tied to the recipient (550) or an address that is itself invalid is
  // permanent; a 451 for a recipient stays transient. Special local parts such as "hang" select
  // the relay's behaviour, so those rows can share one server.
  const Row rows[] = {
      {"a relay out of quota refuses the sender: the message waits", smtpSettings(quotaServer), ok,
       SendStatus::transientFailure, "554"},
      {"a refusal of the message by policy at its end: it waits", smtpSettings(server),
       "refuse-policy@example.org", SendStatus::transientFailure, "554"},
      {"a bounce at the end that names the recipient is final", smtpSettings(server),
       "bounce-recipient@example.org", SendStatus::permanentFailure, "550"},
      {"a relay that never answers RCPT TO", hanging, "hang@example.org",
       SendStatus::transientFailure, "imeout"},
      {"a wrong password is refused", wrongPassword, ok, SendStatus::transientFailure,
       "Login denied"},
      {"a relay without STARTTLS never gets the credentials", noStartTls, ok,
       SendStatus::transientFailure, "SSL"},
      {"an unreachable relay can be tried again later", unreachable, ok,
       SendStatus::transientFailure, "connect"},
      {"an untrusted relay certificate", untrusted, ok, SendStatus::transientFailure,
       "certificate"},
      {"a missing DKIM key sends nothing unsigned", noKey, ok, SendStatus::transientFailure,
       "DKIM key file unreadable"},
      {"a recipient refused with 550", smtpSettings(server), "refuse-permanent@example.org",
       SendStatus::permanentFailure, "550"},
      {"a recipient deferred with 451", smtpSettings(server), "refuse-temporary@example.org",
       SendStatus::transientFailure, "451"},
      {"an address that would inject a header", smtpSettings(server),
       "alice@example.org\r\nBcc: eve@example.org", SendStatus::permanentFailure,
       "Invalid address"},
  };
  for (const auto& row : rows) {
    // A new mailer for each row, so no connection or login from an earlier row can influence the
    // next.
    auto mailer = makeMailer(row.settings);
    std::ostringstream out;
    const auto delivery = sendMail(*mailer, verificationEmail(row.to, "AB3Z", kSite), out);
    EXPECT_FALSE(delivery.sent()) << row.behaviour;
    EXPECT_EQ(delivery.result.status, row.status) << row.behaviour << ": " << out.str();
    // The address comes back exactly as given, even when it is invalid and holds a line break.
    EXPECT_EQ(delivery.recipient, row.to) << row.behaviour;
    const std::string line = out.str();
    EXPECT_EQ(line.rfind("ERROR: ", 0), 0u) << row.behaviour << ": " << line;
    // The first line break must be the last character, which also covers the row whose address
    // contains CR LF. An empty output would pass this line, as both sides are then npos; the
    // prefix check above catches it.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << row.behaviour << ": one line";
    EXPECT_NE(line.find(row.reasonPart), std::string::npos) << row.behaviour << ": " << line;
    // Looks for the password this row used, so the refused one is covered as well as the right
    // one.
    EXPECT_EQ(line.find(row.settings.smtpPassword), std::string::npos)
        << row.behaviour << ": the password reached the output";
  }
  // Checked once after all rows: a single message accepted along the way by one of the relays
  // fails the test.
  EXPECT_TRUE(server.messages().empty());
  EXPECT_TRUE(plainServer.messages().empty());
  EXPECT_TRUE(quotaServer.messages().empty());
}

TEST(SmtpTransport, ErrorReportBodyArrivesByteForByte) {
  SmtpServer server;
  auto mailer = makeMailer(smtpSettings(server));
  // A long line without a break, a lone dot line and a lone LF: each would be mangled by a
  // relay if sent as is.
  const std::string body =
      "{\"action\":\"error_log\",\"data\":\"" + std::string(3000, 'x') + "\n.\n\r\n..é\"}";
  std::ostringstream out;
  ASSERT_TRUE(sendMail(*mailer, errorReportEmail("dev@example.org", body), out).sent())
      << out.str();
  const auto seen = test::inspect(server.messages().at(0), kSelector, kDomain);
  EXPECT_TRUE(seen.at("dkim").get<bool>());
  EXPECT_EQ(seen.at("subject"), "VELMO Erreur");
  EXPECT_EQ(seen.at("content_type"), "text/html");
  // The expected text comes from the same template function, so this proves only that the
  // transport kept it. The next check uses the literal characters and so also covers the template.
  EXPECT_EQ(decodedBody(seen), errorReportEmail("dev@example.org", body).html);
  EXPECT_NE(decodedBody(seen).find(std::string(3000, 'x') + "\n.\n\r\n..é"), std::string::npos);
}

TEST(SmtpTransport, AnAccentedRecipientGoesThroughWithSmtputf8) {
  SmtpServer server;
  auto mailer = makeMailer(smtpSettings(server));
  std::ostringstream out;
  ASSERT_TRUE(sendMail(*mailer, verificationEmail("zoé@example.fr", "AB3Z", kSite), out).sent())
      << out.str();
  // The recipient is sent twice, in the RCPT TO command and in the To header, and each could be
  // altered on its own; both are compared with the accented form.
  EXPECT_EQ(server.recipients(0), std::vector<std::string>{"zoé@example.fr"});
  const auto seen = test::inspect(server.messages().at(0), kSelector, kDomain);
  EXPECT_TRUE(seen.at("dkim").get<bool>());
  EXPECT_EQ(seen.at("to"), "zoé@example.fr");
}

TEST(SmtpTransport, OneMailerSendsFromSeveralThreadsOverReusedConnections) {
  SmtpServer server;
  auto mailer = makeMailer(smtpSettings(server));
  constexpr int kThreads = 3;
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it. The rest is captured by
    // reference, which holds as the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::ostringstream out;
        // Gives each message its own address: thread 2 with i = 3 yields user11, the last of user0
        // to user11.
        const std::string to = "user" + std::to_string(t * kEach + i) + "@example.org";
        if (!sendMail(*mailer, verificationEmail(to, "C0DE", kSite), out).sent()) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  const auto messages = server.messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kEach));
  // Threads finish in no fixed order, so recipients are gathered in a set and not compared by
  // position. A message delivered twice to one address would make the set smaller than the 12
  // messages.
  std::set<std::string> recipients;
  std::set<int> connections;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    recipients.insert(server.recipients(i).at(0));
    connections.insert(server.peerPort(i));
  }
  EXPECT_EQ(recipients.size(), messages.size()) << "each message reached its own recipient";
  // At most one connection per thread sending at once: the others were kept and reused.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kThreads));
  EXPECT_TRUE(test::inspect(messages.back(), kSelector, kDomain).at("dkim").get<bool>());
}

MailSettings outboxSettings(const fs::path& folder) {
  MailSettings s = baseSettings();
  s.transport = "outbox";
  s.outboxDir = folder.string();
  return s;
}

// Lists one level only and sorts, because directory iteration has no defined order. A folder that
// does not exist throws, so call it after something has been written.
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(OutboxTransport, WritesEachMessageSignedAsItsOwnEmlFile) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "outbox" / "nested";  // made on first use
  auto mailer = makeMailer(outboxSettings(folder));
  std::string longSubjectTitle;
  // Thirty repeats make 330 bytes of UTF-8, far over the 75 characters an encoded word may have.
  // The subject must therefore be split over several words without losing an accent, an emoji or
  // the final space.
  for (int i = 0; i < 30; ++i) longSubjectTitle += "Été 🎬 ";
  std::ostringstream out;
  ASSERT_TRUE(
      sendMail(*mailer, reminderEmail("bob@example.org", "Tom & Jerry", "abc%3D", kSite), out)
          .sent())
      << out.str();
  ASSERT_TRUE(
      sendMail(*mailer, Message{"carol@example.org", longSubjectTitle, "<p>é</p>"}, out).sent())
      << out.str();

  const auto files = filesIn(folder);
  ASSERT_EQ(files.size(), 2u) << "two distinct files, no temporary left";
  for (const auto& file : files) EXPECT_EQ(file.extension(), ".eml") << file;

  // Keyed by the To header, since the test assumes nothing about how file names relate to the
  // messages or their order.
  std::map<std::string, nlohmann::json> byRecipient;
  for (const auto& file : files) {
    const auto seen = test::inspect(test::readFile(file), kSelector, kDomain);
    byRecipient[seen.at("to")] = seen;
  }
  const auto& reminder = byRecipient.at("bob@example.org");
  EXPECT_TRUE(reminder.at("dkim").get<bool>());
  EXPECT_EQ(reminder.at("subject"), "Rappel d'enregistrement sur OQEE");
  // The renewal value is already percent-encoded: it must appear in the link as abc%3D, not
  // encoded again as abc%253D.
  EXPECT_NE(decodedBody(reminder).find("href=\"https://velmo.example/?renew=abc%3D\""),
            std::string::npos);
  const auto& other = byRecipient.at("carol@example.org");
  EXPECT_TRUE(other.at("dkim").get<bool>());
  EXPECT_EQ(other.at("subject"), longSubjectTitle) << "a long accented subject decodes intact";
  EXPECT_EQ(decodedBody(other), "<p>é</p>");
}

TEST(OutboxTransport, AnUnwritableFolderIsAFailureNotALoss) {
  test::TempDir dir;
  // A plain file stands where a parent folder is needed, so creating the outbox fails for every
  // user; removing write permission would not stop root.
  test::writeFile(dir.path() / "file", "x");
  auto mailer = makeMailer(outboxSettings(dir.path() / "file" / "outbox"));
  std::ostringstream out;
  const auto delivery = sendMail(*mailer, verificationEmail("a@example.org", "AB3Z", kSite), out);
  EXPECT_FALSE(delivery.sent());
  // The line names the transport first, which tells a folder problem from a relay problem.
  EXPECT_EQ(out.str().rfind("ERROR: outbox: ", 0), 0u) << out.str();
}

TEST(Settings, SettingsThatCannotWorkFailEverySendingWithTheReason) {
  struct Row {
    const char* behaviour;
    MailSettings settings;
    const char* reasonPart;
  };
  MailSettings unknown = baseSettings();
  unknown.transport = "pigeon";
  // Nothing is added to the base settings, so this row also shows that SMTP is the transport used
  // when none is chosen.
  MailSettings noHost = baseSettings();
  MailSettings noFolder = baseSettings();
  noFolder.transport = "outbox";
  const Row rows[] = {
      {"unknown transport", unknown, "unknown transport \"pigeon\""},
      {"SMTP without a relay host", noHost, "no SMTP relay host"},
      {"outbox without a folder", noFolder, "no outbox folder"},
  };
  for (const auto& row : rows) {
    auto mailer = makeMailer(row.settings);
    // Bad settings must still give a mailer that reports its reason at sending, not a null
    // pointer; asserted because the next lines dereference it.
    ASSERT_NE(mailer, nullptr) << row.behaviour;
    std::ostringstream out;
    const auto delivery = sendMail(*mailer, verificationEmail("a@example.org", "AB3Z", kSite), out);
    // Transient, since the settings are at fault and not the message, which can still go out once
    // they are corrected.
    EXPECT_EQ(delivery.result.status, SendStatus::transientFailure) << row.behaviour;
    EXPECT_NE(out.str().find(row.reasonPart), std::string::npos) << row.behaviour << out.str();
  }
}

}  // namespace
}  // namespace velmo::mail
