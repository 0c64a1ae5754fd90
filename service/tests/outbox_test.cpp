// The mail outbox against the backend under test (SQLite, or a real MariaDB server): a mail is
// stored before anyone is told it was sent, leaves once through whichever sender claims it,
// survives a sender that dies, is bounded, and a stop is never held by a hanging relay.
#include "velmo/service/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "service_test_support.h"
#include "velmo/service/actions.h"
#include "velmo/service/backends.h"
#include "velmo/service/mail_queue.h"
#include "velmo/service/migrations.h"
#include "velmo/service/storage.h"
#include "velmo/service/transaction.h"

namespace velmo::service {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

mail::Message letter(int i) {
  return {"m" + std::to_string(i) + "@example.fr", "Vérification", "<p>" + std::to_string(i)};
}

class OutboxTest : public ::testing::Test {
 protected:
  TempDir dir;
  DatabaseSettings settings = testing::testDatabase("velmo_outbox", dir.path());
  std::unique_ptr<Store> store = testing::openEmptyStore(settings);
  StorePool pool{[this] { return openStore(settings); }};
  testing::RecordingMailer mailer;
  std::ostringstream log;

  static MailQueueOptions senders(int count) {
    MailQueueOptions options;
    options.senders = count;
    options.poll = 20ms;
    return options;
  }
  std::int64_t rows(const std::string& where = "1 = 1") {
    Rows found = store->sqlQuery("SELECT COUNT(*) AS n FROM outbox WHERE " + where);
    return found.empty() ? -1 : std::stoll(found[0].text("n"));
  }
  std::set<std::string> recipients() {
    std::set<std::string> to;
    for (const auto& message : mailer.messages()) to.insert(message.to);
    return to;
  }
};

TEST_F(OutboxTest, AMailWaitsInTheTableWhileTheRelayHasItAndIsRemovedOnceAccepted) {
  std::mutex mutex;
  std::condition_variable changed;
  bool sending = false;
  bool release = false;
  mailer.during = [&](const mail::Message&) {
    std::unique_lock lock(mutex);
    sending = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  MailQueue queue(pool, mailer, log, senders(1));
  ASSERT_EQ(queue.post(*store, letter(1)), Queued::stored);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return sending; });
  }
  // A kill now would leave it here for another sender.
  EXPECT_EQ(rows("recipient = 'm1@example.fr' AND claim IS NOT NULL"), 1);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  queue.drain();
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(recipients(), std::set<std::string>{"m1@example.fr"});
}

TEST_F(OutboxTest, ADeadSendersClaimIsTakenOverOnceItsLeaseRanOutAndALiveOneIsLeftAlone) {
  ASSERT_EQ(queueMail(*store, letter(1), 100), Queued::stored);
  ASSERT_EQ(queueMail(*store, letter(2), 100), Queued::stored);
  ASSERT_TRUE(claimMail(*store, "dead-sender", 70).mail);
  ASSERT_TRUE(claimMail(*store, "live-sender", 70).mail);
  EXPECT_FALSE(claimMail(*store, "third", 70).mail) << "both are held";
  // By the database's clock, the dead sender's claim is older than the lease.
  ASSERT_TRUE(
      store->sqlExec("UPDATE outbox SET claimed_at = claimed_at - 100, due_at = due_at - 100 "
                     "WHERE claim = ?",
                     {std::string("dead-sender")}));
  {
    MailQueueOptions options = senders(2);
    options.lease = 70s;
    MailQueue queue(pool, mailer, log, options);
    queue.drain();
  }
  EXPECT_EQ(recipients(), std::set<std::string>{"m1@example.fr"});
  EXPECT_EQ(rows("claim = 'live-sender'"), 1) << "a sender within its lease keeps its mail";
  // A sender that comes back cannot remove a mail that another one now holds, and is told so.
  ASSERT_EQ(forgetMail(*store, 2, "dead-sender"), std::optional<bool>(false));
  EXPECT_EQ(rows(), 1);
}

// A sender claims a batch; the later mails of it wait for the earlier ones' sendings. One whose
// lease ran out meanwhile and that another sender took is left to that sender, not sent twice.
TEST_F(OutboxTest, ABatchedMailWhoseLeaseRanOutIsLeftToItsNewHolderNotSentTwice) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(queueMail(*store, letter(i), 100), Queued::stored);
  auto other = openStore(settings);
  ASSERT_TRUE(other.store);
  std::atomic<bool> once{false};
  mailer.during = [&](const mail::Message& message) {
    if (message.to != "m1@example.fr" || once.exchange(true)) return;
    // While the first mail is at the relay, the second one's lease runs out (by the database's
    // clock) and another sender claims it.
    other.store->sqlExec(
        "UPDATE outbox SET claimed_at = claimed_at - 100, due_at = due_at - 100 "
        "WHERE recipient = 'm2@example.fr'");
    EXPECT_TRUE(claimMail(*other.store, "other-sender", 70).mail);
  };
  {
    MailQueueOptions options = senders(1);
    options.batch = 3;
    options.lease = 70s;
    MailQueue queue(pool, mailer, log, options);
    queue.drain();
  }
  EXPECT_EQ(recipients(), (std::set<std::string>{"m1@example.fr", "m3@example.fr"}));
  EXPECT_EQ(mailer.messages().size(), 2u);
  EXPECT_EQ(rows("recipient = 'm2@example.fr' AND claim = 'other-sender'"), 1);
  EXPECT_NE(log.str().find("lease ran out before its sending"), std::string::npos) << log.str();
}

// A claim passes over the rows that other transactions hold, so it never waits on a request
// that is inserting a mail nor on another sender's claim (MariaDB: the gap before a new row is
// not locked either, at READ COMMITTED).
TEST_F(OutboxTest, AClaimNeitherWaitsForNorBlocksTheTransactionsBesideIt) {
  if (store->backend() != Backend::mariadb) GTEST_SKIP() << "one writer at a time on SQLite";
  ASSERT_TRUE(store->skipsLocked()) << "MariaDB 10.6 or later";
  ASSERT_EQ(queueMail(*store, letter(1), 100), Queued::stored);
  ASSERT_EQ(queueMail(*store, letter(2), 100), Queued::stored);
  auto holder = openStore(settings);
  auto claimer = openStore(settings);
  ASSERT_TRUE(holder.store && claimer.store);
  // A lock wait would fail at once instead of after fifty seconds.
  ASSERT_TRUE(claimer.store->sqlExec("SET SESSION innodb_lock_wait_timeout = 1"));
  {
    Transaction sender(*holder.store);
    ASSERT_TRUE(sender.open());
    // Another sender mid-claim holds the oldest mail; a request mid-transaction inserts one.
    ASSERT_TRUE(
        holder.store->query("SELECT id FROM outbox WHERE recipient = 'm1@example.fr' FOR UPDATE"));
    ASSERT_TRUE(storeMail(*holder.store, letter(3)));
    ClaimedMails claimed = claimMails(*claimer.store, "claimer", 70, 10);
    ASSERT_FALSE(claimed.failed) << "the claim waited on a lock";
    ASSERT_EQ(claimed.mails.size(), 1u);
    EXPECT_EQ(claimed.mails[0].message.to, "m2@example.fr");
    ASSERT_TRUE(sender.commit());
  }
  ClaimedMails rest = claimMails(*claimer.store, "claimer-2", 70, 10);
  ASSERT_FALSE(rest.failed);
  std::set<std::string> to;
  for (const auto& mail : rest.mails) to.insert(mail.message.to);
  EXPECT_EQ(to, (std::set<std::string>{"m1@example.fr", "m3@example.fr"}));
}

TEST_F(OutboxTest, TwoInstancesOnOneDatabaseSendEachMailExactlyOnce) {
  StorePool other([this] { return openStore(settings); });
  mailer.during = [](const mail::Message&) { std::this_thread::sleep_for(1ms); };
  {
    MailQueue first(pool, mailer, log, senders(3));
    MailQueue second(other, mailer, log, senders(3));
    std::thread posting([&] {
      auto lease = other.acquire();
      for (int i = 1; i < 200; i += 2) ASSERT_EQ(second.post(*lease, letter(i)), Queued::stored);
    });
    for (int i = 0; i < 200; i += 2) ASSERT_EQ(first.post(*store, letter(i)), Queued::stored);
    posting.join();
    first.drain();
    second.drain();
  }
  EXPECT_EQ(mailer.messages().size(), 200u);
  EXPECT_EQ(recipients().size(), 200u);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(log.str(), "");
}

TEST_F(OutboxTest, EachAnswerOfTheRelayDecidesWhetherTheMailStaysAndSaysSo) {
  struct Case {
    const char* what;
    mail::SendStatus status;
    int attempts;  // allowed in all
    bool kept;
    const char* logged;
  };
  const Case cases[] = {
      {"accepted", mail::SendStatus::sent, 6, false, ""},
      {"refused for good", mail::SendStatus::permanentFailure, 6, false, "ERROR: 550 no such"},
      {"down for the moment", mail::SendStatus::transientFailure, 6, true, "ERROR: 421 later"},
      {"down for the last allowed time", mail::SendStatus::transientFailure, 1, false,
       "dropped after 1 failed attempts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store->sqlExec("DELETE FROM outbox"));
    log.str({});
    mailer.answerWith(c.status,
                      c.status == mail::SendStatus::permanentFailure ? "550 no such" : "421 later");
    MailQueueOptions options = senders(1);
    options.attempts = c.attempts;
    {
      MailQueue queue(pool, mailer, log, options);
      ASSERT_EQ(queue.post(*store, letter(7)), Queued::stored);
      queue.drain();
    }
    EXPECT_EQ(rows(), c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_EQ(rows("claim IS NULL AND attempts = 1 AND due_at >= queued_at + 60"), 1)
          << "given back, to be tried again a minute later";
    }
    EXPECT_NE(log.str().find(c.logged), std::string::npos) << log.str();
    if (*c.logged == '\0') {
      EXPECT_EQ(log.str(), "");
    }
  }
}

TEST_F(OutboxTest, AFullOutboxRefusesTheRequestClearlyAndLosesNoMailItAccepted) {
  mailer.answerWith(mail::SendStatus::transientFailure, "421 relay down");
  MailQueueOptions options = senders(1);
  options.capacity = 3;
  Settings service;
  service.database = settings;
  service.site.siteUrl = "https://velmo.test/";
  MailQueue queue(pool, mailer, log, options);
  Actions actions(service, pool, queue);
  std::set<std::string> told;
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string email = "full" + std::to_string(i) + "@example.fr";
    const Answer answer =
        actions.handle("POST", R"({"action":"check_email","email":")" + email + "\"}", "192.0.2.1");
    if (answer.body == R"({"success":true})") {
      told.insert(email);
    } else if (answer.body.find("database_unavailable") != std::string::npos) {
      ++refused;
    }
  }
  queue.drain();
  EXPECT_EQ(told.size(), 3u);
  EXPECT_EQ(refused, 2);
  std::set<std::string> waiting;
  for (const Row& row : store->sqlQuery("SELECT recipient FROM outbox")) {
    waiting.insert(row.text("recipient"));
  }
  EXPECT_EQ(waiting, told) << "every mail the page was told about waits for the relay";
  EXPECT_NE(log.str().find("the outbox is full"), std::string::npos);
}

// A mail the outbox cannot take (here a trigger refuses every insert, as a full disk or a lost
// connection would) takes the new code and every budget's unit down with it: the address keeps
// the code its last mail holds, and the caller loses no unit for a request that did nothing.
TEST_F(OutboxTest, ACodeIsNeverReplacedWithoutItsMailAndARefusedMailSpendsNoBudget) {
  MailQueue queue(pool, mailer, log, senders(1));
  Settings service;
  service.database = settings;
  service.site.siteUrl = "https://velmo.test/";
  Actions actions(service, pool, queue);
  auto ask = [&](const std::string& body) {
    return actions.handle("POST", body, "192.0.2.7").body;
  };
  auto codeOf = [&](const std::string& email) -> std::string {
    Rows found = store->sqlQuery("SELECT code FROM emails WHERE email = ?", {email});
    return found.empty() ? "" : found[0].text("code");
  };
  auto spent = [&] {
    Rows found = store->sqlQuery("SELECT COALESCE(SUM(hits), 0) AS n FROM limits");
    return found.empty() ? std::string("?") : found[0].text("n");
  };
  const std::string owner = "owner@example.fr";
  ASSERT_EQ(ask(R"({"action":"check_email","email":"owner@example.fr"})"), R"({"success":true})");
  queue.drain();
  const std::string mailed = codeOf(owner);
  ASSERT_EQ(mailed.size(), 4u);
  const std::string before = spent();

  ASSERT_TRUE(
      store->runScript(store->backend() == Backend::mariadb
                           ? "CREATE TRIGGER refuse_mail BEFORE INSERT ON outbox FOR EACH ROW "
                             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected';"
                           : "CREATE TRIGGER refuse_mail BEFORE INSERT ON outbox BEGIN "
                             "SELECT RAISE(ABORT, 'injected'); END;"));
  const std::string unavailable = "database_unavailable";
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a new code asked for a known address",
       R"({"action":"check_email","email":"owner@example.fr"})"},
      {"a code asked for a new address", R"({"action":"check_email","email":"new@example.fr"})"},
      {"a wrong guess, whose refusal mails a fresh code",
       R"({"action":"get_reminders","email":"owner@example.fr","code":"----"})"},
  };
  for (const auto& c : cases) {
    const std::string answer = ask(c.body);
    EXPECT_NE(answer.find(unavailable), std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(codeOf(owner), mailed) << c.what << ": the code its last mail holds still counts";
    EXPECT_EQ(codeOf("new@example.fr"), "") << c.what;
    EXPECT_EQ(rows(), 0) << c.what;
  }
  ASSERT_TRUE(store->runScript("DROP TRIGGER refuse_mail;"));
  // The wrong guess itself counts (it was judged); nothing else was taken.
  Rows guesses = store->sqlQuery("SELECT COALESCE(SUM(hits), 0) AS n FROM limits");
  ASSERT_FALSE(guesses.empty());
  EXPECT_EQ(std::stoll(guesses[0].text("n")), std::stoll(before) + 5)
      << "only the wrong guess's five counters moved";
  EXPECT_EQ(
      ask(R"({"action":"get_reminders","email":"owner@example.fr","code":")" + mailed + "\"}"),
      R"({"success":true,"reminders":[]})");
}

TEST_F(OutboxTest, AStopSendsWhatIsDueWithinItsLimitAndAHangingRelayCannotHoldIt) {
  struct Case {
    const char* what;
    std::chrono::seconds drainLimit;
    bool relayHangs;
  };
  const Case cases[] = {
      {"a healthy relay: everything due leaves before the stop ends", 15s, false},
      {"a relay that hangs: the rest waits in the outbox, unclaimed", 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store->sqlExec("DELETE FROM outbox"));
    testing::RecordingMailer relay;
    // A hanging relay is cut by the mailer's own time-out, reported as a transient failure.
    relay.answerWith(c.relayHangs ? mail::SendStatus::transientFailure : mail::SendStatus::sent,
                     "timed out");
    relay.during = [&](const mail::Message&) {
      std::this_thread::sleep_for(c.relayHangs ? 200ms : 2ms);
    };
    MailQueueOptions options = senders(2);
    options.drainLimit = c.drainLimit;
    std::size_t beforeStop = 0;
    {
      MailQueue queue(pool, relay, log, options);
      for (int i = 0; i < 20; ++i) ASSERT_EQ(queue.post(*store, letter(i)), Queued::stored);
      beforeStop = relay.messages().size();
    }
    if (c.relayHangs) {
      EXPECT_LE(relay.messages().size(), beforeStop + 2 * options.senders)
          << "no sender claims anything new once the stop's limit has passed";
      EXPECT_EQ(rows(), 20) << "nothing is lost";
      EXPECT_EQ(rows("claim IS NULL"), 20) << "nothing stays held by the stopped instance";
    } else {
      EXPECT_EQ(relay.messages().size(), 20u);
      EXPECT_EQ(rows(), 0);
    }
  }
}

TEST_F(OutboxTest, AStoreOfThePreviousVersionMigratesWithItsDataAndThenQueuesMail) {
  Connection admin = openStoreForMigration(settings);
  ASSERT_TRUE(admin.store) << admin.error;
  for (const char* table : {"reminders", "emails", "limits", "outbox", "schema_version"}) {
    admin.store->runScript(std::string("DROP TABLE IF EXISTS ") + table + ";");
  }
  // The last version without the outbox.
  const int previous = 2;
  ASSERT_TRUE(migrate(*admin.store, previous).ok);
  ASSERT_EQ(storedSchemaVersion(*admin.store), previous);
  ASSERT_EQ(saveCode(*admin.store, "old@example.fr", "OLD1"), SaveResult::saved);
  ASSERT_TRUE(addReminder(*admin.store, "old@example.fr", testing::dayFromNow(3), "{}"));
  EXPECT_EQ(queueMail(*admin.store, letter(1), 10), Queued::failed) << "no outbox yet";

  const MigrationResult result = migrate(*admin.store);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.from, previous);
  EXPECT_EQ(result.to, schemaVersion());
  EXPECT_EQ(checkCode(*admin.store, "old@example.fr", "OLD1"), CodeCheck::matches);
  EXPECT_EQ(remindersOf(*admin.store, "old@example.fr")->size(), 1u);
  EXPECT_EQ(queueMail(*admin.store, letter(1), 10), Queued::stored);
  EXPECT_TRUE(migrate(*admin.store).ok) << "a second run changes nothing";
  EXPECT_EQ(storedSchemaVersion(*admin.store), schemaVersion());
}

// On a server that serves, a change of a table waits for the transactions that use it, and every
// request after it waits behind it. A step that cannot have its table soon gives up, lets the
// requests through, tries again, and in the end says so, leaving the version as it was.
TEST_F(OutboxTest, AMigrationThatCannotHaveItsTableGivesUpInsteadOfHoldingEveryRequest) {
  if (store->backend() != Backend::mariadb) GTEST_SKIP() << "SQLite migrates when it opens";
  Connection admin = openStoreForMigration(settings);
  ASSERT_TRUE(admin.store) << admin.error;
  for (const char* table : {"reminders", "emails", "limits", "outbox", "schema_version"}) {
    admin.store->runScript(std::string("DROP TABLE IF EXISTS ") + table + ";");
  }
  const int previous = 3;  // the next step changes `emails`
  ASSERT_TRUE(migrate(*admin.store, previous).ok);
  auto holder = openStoreForMigration(settings);  // the service refuses an older schema
  ASSERT_TRUE(holder.store) << holder.error;
  MigrationOptions quick;
  quick.lockWait = 1s;
  quick.pause = 10ms;
  quick.attempts = 2;
  {
    // A long transaction that has read the table.
    Transaction reading(*holder.store);
    ASSERT_TRUE(reading.open());
    ASSERT_TRUE(holder.store->query("SELECT COUNT(*) AS n FROM emails"));
    const MigrationResult refused = migrate(*admin.store, schemaVersion(), quick);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("run it again"), std::string::npos) << refused.error;
    EXPECT_EQ(storedSchemaVersion(*admin.store), previous);
    ASSERT_TRUE(reading.commit());
  }
  const MigrationResult applied = migrate(*admin.store, schemaVersion(), quick);
  EXPECT_TRUE(applied.ok) << applied.error;
  EXPECT_EQ(storedSchemaVersion(*admin.store), schemaVersion());
}

}  // namespace
}  // namespace velmo::service
