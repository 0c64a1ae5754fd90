// The daily dispatch against the backend under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "service_test_support.h"
#include "velmo/service/backends.h"
#include "velmo/service/dispatch.h"
#include "velmo/service/storage.h"
#include "velmo/service/wire.h"

namespace velmo::service {
namespace {

using testing::RecordingMailer;
using testing::TempDir;

std::string payloadWithTitle(const std::string& title) {
  OrderedJson payload;
  payload["startDate"] = "2026-12-20";
  payload["channel"] = "France 2";
  payload["profile"] = 7;
  payload["program"] = {{"title", title}, {"before", "21"}, {"after", "20"}};
  return payload.dump();  // as the service stores it: UTF-8, not escaped
}

// The renew value of the e-mail's link, as the page will receive it.
std::string linkValueIn(const std::string& html) {
  const auto start = html.find("?renew=");
  if (start == std::string::npos) return {};
  const auto end = html.find_first_of("\"'", start);
  return html.substr(start + 7, end - start - 7);
}

class DispatchTest : public ::testing::Test {
 protected:
  std::vector<StoredReminder> all() {
    std::vector<StoredReminder> list;
    for (const Row& row : store->sqlQuery("SELECT id, email, date, records FROM reminders ORDER BY id")) {
      list.push_back({std::stoll(row.text("id")), row.text("email"), row.text("date"),
                      row.text("records"), std::nullopt});
    }
    return list;
  }
  DispatchReport run(const std::string& today = "2026-12-15") {
    return sendReminders(*store, mailer, site, today, out);
  }

  TempDir dir;
  DatabaseSettings settings = testing::testDatabase("velmo_dispatch", dir.path());
  std::unique_ptr<Store> store = testing::openEmptyStore(settings);
  RecordingMailer mailer;
  mail::SiteSettings site{"https://velmo.test/", ""};
  std::ostringstream out;
};

TEST_F(DispatchTest, DueRemindersAreSentOnceIncludingMissedDaysAndTomorrowsWait) {
  addReminder(*store, "a@example.fr", "2026-12-13", payloadWithTitle("Missed day"));
  addReminder(*store, "b@example.fr", "2026-12-15", payloadWithTitle("Today one"));
  addReminder(*store, "b@example.fr", "2026-12-15", payloadWithTitle("Today two"));
  addReminder(*store, "c@example.fr", "2026-12-16", payloadWithTitle("Tomorrow"));

  DispatchReport report = run();
  EXPECT_EQ(report.sent, 3);
  auto sent = mailer.messages();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].to, "a@example.fr");
  EXPECT_EQ(sent[1].to, "b@example.fr");
  EXPECT_EQ(sent[2].to, "b@example.fr") << "two reminders of one day, two e-mails";
  EXPECT_EQ(sent[1].subject, "Rappel d'enregistrement sur OQEE");
  EXPECT_EQ(out.str(), "") << "nothing written when all goes well";

  auto left = all();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].date, "2026-12-16");
  EXPECT_EQ(run().sent, 0) << "a second run the same day sends nothing";
  EXPECT_EQ(mailer.messages().size(), 3u);
  EXPECT_EQ(run("2026-12-16").sent, 1);
  EXPECT_TRUE(all().empty());
}

TEST_F(DispatchTest, TheLinkCarriesThePayloadIntactAndTheTextShowsTheTitle) {
  // A title whose payload's base64 holds both "+" and "/" (found by varying a suffix).
  std::string title;
  for (int i = 0; i < 1000 && title.empty(); ++i) {
    std::string candidate = std::to_string(i) + " Zoé & <L'été> \"Amis\" ~~??";
    OrderedJson payload = OrderedJson::parse(payloadWithTitle(candidate));
    std::string b64 = base64(asciiJson(payload));
    if (b64.find('+') != std::string::npos && b64.find('/') != std::string::npos) {
      title = candidate;
    }
  }
  ASSERT_FALSE(title.empty());
  const std::string records = payloadWithTitle(title);
  addReminder(*store, "zoe@example.fr", "2026-12-15", records);
  run();

  auto sent = mailer.messages();
  ASSERT_EQ(sent.size(), 1u);
  const std::string value = linkValueIn(sent[0].html);
  ASSERT_FALSE(value.empty()) << sent[0].html;
  EXPECT_EQ(value.find_first_of("+/="), std::string::npos) << value;
  EXPECT_NE(value.find("%2B"), std::string::npos);
  EXPECT_NE(value.find("%2F"), std::string::npos);

  auto json = base64Decode(percentDecode(value));
  ASSERT_TRUE(json);
  for (char c : *json) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "pure ASCII: " << *json;
  EXPECT_NE(json->find("Zo\\u00e9"), std::string::npos) << *json;
  EXPECT_EQ(json->rfind(R"({"startDate":"2026-12-20","channel":"France 2","profile":7,"program":{"title":)", 0), 0u)
      << "compact, stored key order: " << *json;
  EXPECT_EQ(OrderedJson::parse(*json), OrderedJson::parse(records));

  const std::string shown = " Zoé &amp; &lt;L'été&gt; \"Amis\" ~~??";
  EXPECT_NE(sent[0].html.find(shown), std::string::npos) << sent[0].html;
}

TEST_F(DispatchTest, AnUnreachableRelayKeepsTheReminderAndARefusalRemovesIt) {
  addReminder(*store, "kept@example.fr", "2026-12-15", payloadWithTitle("Kept"));
  // The real SMTP transport, pointed at a port where nothing listens.
  mail::MailSettings relay;
  relay.transport = "smtp";
  relay.smtpHost = "127.0.0.1";
  relay.smtpPort = testing::closedPort();
  relay.smtpUser = "user";
  relay.smtpPassword = "password";
  relay.senderAddress = "contact@velmo.test";
  relay.dkimDomain = "velmo.test";
  relay.dkimSelector = "s1";
  // A real key, so that the only fault left is the relay's absence.
  relay.dkimKeyFile = (dir.path() / "dkim.pem").string();
  const std::string generate = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                               relay.dkimKeyFile + " 2>/dev/null";
  ASSERT_EQ(std::system(generate.c_str()), 0);
  relay.timeout = std::chrono::seconds(5);
  auto smtp = mail::makeMailer(relay);
  DispatchReport report = sendReminders(*store, *smtp, site, "2026-12-15", out);
  EXPECT_EQ(report.sent, 0);
  EXPECT_EQ(report.kept + report.refused, 1);
  EXPECT_NE(out.str().find("ERROR: "), std::string::npos);
  if (report.kept == 1) {
    ASSERT_EQ(all().size(), 1u) << "kept for the next run";
    // The next run, with the relay back, sends it.
    EXPECT_EQ(run().sent, 1);
    EXPECT_TRUE(all().empty());
  } else {
    ADD_FAILURE() << "an unreachable relay was taken as a permanent refusal: " << out.str();
  }

  addReminder(*store, "refused@example.fr", "2026-12-15", payloadWithTitle("Refused"));
  mailer.answerWith(mail::SendStatus::permanentFailure, "550 no such user");
  EXPECT_EQ(run().refused, 1);
  EXPECT_TRUE(all().empty()) << "a permanent refusal removes it";
}

TEST_F(DispatchTest, OverlappingRunsNeverSendTheSameReminderTwice) {
  for (int i = 0; i < 5; ++i) {
    addReminder(*store, "r" + std::to_string(i) + "@example.fr", "2026-12-15",
                payloadWithTitle("T" + std::to_string(i)));
  }
  // While the first run sends its first e-mail, a second run starts on its own connection and
  // goes to its end.
  Connection other = openStore(settings);
  ASSERT_TRUE(other.store) << other.error;
  RecordingMailer secondMailer;
  DispatchReport second;
  bool started = false;
  mailer.during = [&](const mail::Message&) {
    if (started) return;
    started = true;
    second = sendReminders(*other.store, secondMailer, site, "2026-12-15", out);
  };
  DispatchReport first = run();
  EXPECT_TRUE(started);
  EXPECT_EQ(first.sent, 5);
  EXPECT_EQ(second.sent, 0);
  EXPECT_TRUE(secondMailer.messages().empty());
  EXPECT_TRUE(all().empty());
}

TEST_F(DispatchTest, AnUnreadablePayloadIsReportedAndRemoved) {
  addReminder(*store, "a@example.fr", "2026-12-15", "not json");
  addReminder(*store, "b@example.fr", "2026-12-15", payloadWithTitle("Fine"));
  DispatchReport report = run();
  EXPECT_EQ(report.sent, 1);
  EXPECT_EQ(report.refused, 1);
  EXPECT_NE(out.str().find("ERROR: reminder"), std::string::npos);
  EXPECT_TRUE(all().empty());
}

}  // namespace
}  // namespace velmo::service
