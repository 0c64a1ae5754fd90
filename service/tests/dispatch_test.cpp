// The daily dispatch against the backend under test.
#include "velmo/service/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "mail_test_support.h"
#include "service_test_support.h"
#include "velmo/service/backends.h"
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
    for (const Row& row :
         store->sqlQuery("SELECT id, email, date, records FROM reminders ORDER BY id")) {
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
  EXPECT_EQ(
      json->rfind(
          R"({"startDate":"2026-12-20","channel":"France 2","profile":7,"program":{"title":)", 0),
      0u)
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
  const std::string generate =
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + relay.dkimKeyFile +
      " 2>/dev/null";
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

mail::MailSettings relaySettings(const mail::test::SmtpServer& server) {
  mail::MailSettings s;
  s.smtpHost = "127.0.0.1";
  s.smtpPort = server.port();
  s.smtpUser = "relay-user";
  s.smtpPassword = "relay-secret";
  s.caFile = (mail::test::testKeys() / "ca.pem").string();
  s.senderAddress = "contact@velmo.test";
  s.dkimDomain = "velmo.test";
  s.dkimSelector = "s1";
  s.dkimKeyFile = (mail::test::testKeys() / "dkim_private.pem").string();
  s.timeout = std::chrono::seconds(3);
  return s;
}

TEST_F(DispatchTest, OnlyARefusalOfTheRecipientIsFinalWhateverElseTheRelaySays) {
  mail::test::SmtpServer relay;
  mail::test::SmtpServer outOfQuota(
      mail::test::SmtpServer::Options{.refuseMailFrom = "554 5.7.0 Daily quota exceeded"});
  enum class Outcome { sent, removed, kept };
  struct Case {
    const char* behaviour;
    const mail::test::SmtpServer* server;
    const char* recipient;
    Outcome outcome;
  };
  const Case cases[] = {
      {"accepted", &relay, "alice@example.fr", Outcome::sent},
      {"550 at RCPT TO", &relay, "refuse-permanent@example.fr", Outcome::removed},
      {"a bounce at the end naming the address", &relay, "bounce-recipient@example.fr",
       Outcome::removed},
      {"554 at MAIL FROM for a quota", &outOfQuota, "alice@example.fr", Outcome::kept},
      {"554 at the end for a policy", &relay, "refuse-policy@example.fr", Outcome::kept},
      {"451 at RCPT TO", &relay, "refuse-temporary@example.fr", Outcome::kept},
      {"a relay that hangs", &relay, "hang@example.fr", Outcome::kept},
  };
  for (const auto& c : cases) {
    store->sqlExec("DELETE FROM reminders");
    addReminder(*store, c.recipient, "2026-12-15", payloadWithTitle("T"));
    auto smtp = mail::makeMailer(relaySettings(*c.server));
    DispatchReport report = sendReminders(*store, *smtp, site, "2026-12-15", out);
    EXPECT_EQ(report.sent, c.outcome == Outcome::sent ? 1 : 0) << c.behaviour << out.str();
    EXPECT_EQ(report.refused, c.outcome == Outcome::removed ? 1 : 0) << c.behaviour << out.str();
    EXPECT_EQ(report.kept, c.outcome == Outcome::kept ? 1 : 0) << c.behaviour << out.str();
    EXPECT_EQ(all().size(), c.outcome == Outcome::kept ? 1u : 0u) << c.behaviour;
  }
}

TEST_F(DispatchTest, ARunStopsAfterRepeatedRelayFailuresAndTheNextSendsEverything) {
  for (int i = 0; i < 6; ++i) {
    addReminder(*store, "r" + std::to_string(i) + "@example.fr", "2026-12-15",
                payloadWithTitle("T" + std::to_string(i)));
  }
  mail::test::SmtpServer outOfQuota(
      mail::test::SmtpServer::Options{.refuseMailFrom = "554 5.7.0 Daily quota exceeded"});
  auto refusing = mail::makeMailer(relaySettings(outOfQuota));
  DispatchReport first = sendReminders(*store, *refusing, site, "2026-12-15", out);
  EXPECT_TRUE(first.stopped);
  EXPECT_EQ(first.kept, kRelayFailuresBeforeStop);
  EXPECT_EQ(first.left, 6 - kRelayFailuresBeforeStop);
  EXPECT_EQ(all().size(), 6u) << "nothing lost";
  EXPECT_NE(out.str().find("in a row"), std::string::npos);

  mail::test::SmtpServer relay;
  auto working = mail::makeMailer(relaySettings(relay));
  DispatchReport second = sendReminders(*store, *working, site, "2026-12-15", out);
  EXPECT_EQ(second.sent, 6) << "an hour later, nothing is held by the first run";
  EXPECT_EQ(relay.messages().size(), 6u);
  EXPECT_TRUE(all().empty());
}

TEST_F(DispatchTest, ARunKilledWhileSendingRepeatsOnlyTheMessageInFlight) {
  for (int i = 0; i < 5; ++i) {
    addReminder(*store, "r" + std::to_string(i) + "@example.fr", "2026-12-15",
                payloadWithTitle("T" + std::to_string(i)));
  }
  struct Killed {};  // not an exception the program handles: it ends the run where it stands
  int calls = 0;
  mailer.during = [&](const mail::Message&) {
    if (++calls == 3) throw Killed{};
  };
  EXPECT_THROW(sendReminders(*store, mailer, site, "2026-12-15", out), Killed);
  mailer.during = {};
  // The relay got messages 1 and 2 (and, in a real kill, perhaps 3): 1 and 2 are gone.
  EXPECT_EQ(all().size(), 3u);

  // While the dead run's claim is fresh, another run leaves its reminders alone.
  EXPECT_EQ(sendReminders(*store, mailer, site, "2026-12-15", out).sent, 0);
  // Once it is stale they are taken over.
  ASSERT_TRUE(store
                  ->sqlExec("UPDATE reminders SET claimed_at = claimed_at - ?",
                            {std::int64_t{kClaimLifetime.count() + 1}})
                  .has_value());
  DispatchReport late = sendReminders(*store, mailer, site, "2026-12-15", out);
  EXPECT_EQ(late.sent, 3);
  std::map<std::string, int> perAddress;
  for (const auto& m : mailer.messages()) ++perAddress[m.to];
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(perAddress["r" + std::to_string(i) + "@example.fr"], 1) << i;
  }
}

TEST_F(DispatchTest, ALongRunRenewsItsClaimSoNoOtherRunTakesItsRemindersOver) {
  for (int i = 0; i < 4; ++i) {
    addReminder(*store, "r" + std::to_string(i) + "@example.fr", "2026-12-15",
                payloadWithTitle("T" + std::to_string(i)));
  }
  Connection other = openStore(settings);
  ASSERT_TRUE(other.store) << other.error;
  RecordingMailer secondMailer;
  DispatchReport second;
  // A slow relay: each message takes 4 seconds (the claims age by 4 seconds in the
  // database), against claims that look dead after 5.
  int calls = 0;
  const DispatchOptions options{.claimLifetime = std::chrono::seconds(5)};
  mailer.during = [&](const mail::Message&) {
    other.store->sqlExec("UPDATE reminders SET claimed_at = claimed_at - 4");
    // 12 seconds after the first run claimed everything, a second run starts.
    if (++calls == 3)
      second = sendReminders(*other.store, secondMailer, site, "2026-12-15", out, options);
  };
  DispatchReport first = sendReminders(*store, mailer, site, "2026-12-15", out, options);
  EXPECT_EQ(first.sent, 4);
  EXPECT_EQ(second.sent, 0) << "the renewed claim kept the second run away";
  EXPECT_TRUE(secondMailer.messages().empty());
  EXPECT_TRUE(all().empty());
}

// A run whose claim went stale (a relay slower than the claim's life) and whose reminders another
// run took over sends none of them, and removes none.
TEST_F(DispatchTest, RemindersTakenOverFromAStaleRunAreNeitherSentNorRemovedByIt) {
  for (int i = 0; i < 3; ++i) {
    addReminder(*store, "t" + std::to_string(i) + "@example.fr", "2026-12-15",
                payloadWithTitle("T" + std::to_string(i)));
  }
  Connection other = openStore(settings);
  ASSERT_TRUE(other.store) << other.error;
  int calls = 0;
  mailer.during = [&](const mail::Message&) {
    if (++calls == 1) {
      other.store->sqlExec("UPDATE reminders SET claim = 'another-run' WHERE email <> ?",
                           {std::string("t0@example.fr")});
    }
  };
  const DispatchReport report = run();
  EXPECT_EQ(report.sent, 1);
  ASSERT_EQ(mailer.messages().size(), 1u) << "the reminders taken over are not sent again";
  EXPECT_EQ(mailer.messages()[0].to, "t0@example.fr");
  EXPECT_EQ(all().size(), 2u) << "nor removed from under the run that holds them";
}

// Many large reminders, all overdue: the run holds one batch at a time and sends each once.
TEST_F(DispatchTest, AFloodOfLargeOverdueRemindersGoesOutInBoundedBatches) {
  const std::string big = payloadWithTitle("Big " + std::string(64 * 1024, 'x'));
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(addReminder(*store, "r" + std::to_string(i) + "@example.fr",
                            i % 2 ? "2026-12-01" : "2026-12-15", big));
  }
  Connection other = openStore(settings);
  ASSERT_TRUE(other.store) << other.error;
  std::size_t mostClaimed = 0;
  mailer.during = [&](const mail::Message&) {
    Rows rows =
        other.store->sqlQuery("SELECT COUNT(*) AS n FROM reminders WHERE claim IS NOT NULL");
    mostClaimed = std::max<std::size_t>(mostClaimed, std::stoul(rows.at(0).text("n")));
  };
  const DispatchReport report =
      sendReminders(*store, mailer, site, "2026-12-15", out, {.batchSize = 40});
  EXPECT_EQ(report.sent, 150);
  EXPECT_FALSE(report.failed);
  EXPECT_LE(mostClaimed, 40u);
  EXPECT_GT(mostClaimed, 0u);
  std::map<std::string, int> perAddress;
  for (const auto& m : mailer.messages()) ++perAddress[m.to];
  EXPECT_EQ(perAddress.size(), 150u);
  for (const auto& [to, count] : perAddress) EXPECT_EQ(count, 1) << to;
  EXPECT_TRUE(all().empty());
}

// The database goes away in the middle of a run: the run stops at once and says so; the next
// run sends the rest, and at most the one in flight again.
TEST_F(DispatchTest, ADatabaseLostMidRunStopsItAndLosesNothing) {
  for (int i = 0; i < 6; ++i) {
    addReminder(*store, "r" + std::to_string(i) + "@example.fr", "2026-12-15",
                payloadWithTitle("T" + std::to_string(i)));
  }
  Connection other = openStore(settings);
  ASSERT_TRUE(other.store) << other.error;
  const bool mariadb = testing::backendName() == "mariadb";
  int calls = 0;
  mailer.during = [&](const mail::Message&) {
    if (++calls == 3) {
      ASSERT_TRUE(other.store->runScript(mariadb
                                             ? "RENAME TABLE reminders TO reminders_away;"
                                             : "ALTER TABLE reminders RENAME TO reminders_away;"));
    }
  };
  const DispatchReport first = run();
  EXPECT_TRUE(first.failed);
  EXPECT_EQ(first.sent, 3) << "the relay took three";
  EXPECT_NE(out.str().find("ERROR: the database failed during the run"), std::string::npos);
  mailer.during = {};

  ASSERT_TRUE(other.store->runScript(mariadb ? "RENAME TABLE reminders_away TO reminders;"
                                             : "ALTER TABLE reminders_away RENAME TO reminders;"));
  ASSERT_TRUE(store
                  ->sqlExec("UPDATE reminders SET claimed_at = claimed_at - ?",
                            {std::int64_t{kClaimLifetime.count() + 1}})
                  .has_value());
  const DispatchReport second = run();
  EXPECT_FALSE(second.failed);
  std::map<std::string, int> perAddress;
  for (const auto& m : mailer.messages()) ++perAddress[m.to];
  int twice = 0;
  for (int i = 0; i < 6; ++i) {
    const int count = perAddress["r" + std::to_string(i) + "@example.fr"];
    EXPECT_GE(count, 1) << i;
    EXPECT_LE(count, 2) << i;
    if (count == 2) ++twice;
  }
  EXPECT_LE(twice, 1) << "only the message in flight went twice";
  EXPECT_TRUE(all().empty());
}

}  // namespace
}  // namespace velmo::service
