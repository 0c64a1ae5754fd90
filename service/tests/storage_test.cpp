// Storage against the backend under test (SQLite, or a real MariaDB server).
#include "velmo/service/storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <unordered_set>

#include "service_test_support.h"
#include "velmo/service/backends.h"

namespace velmo::service {
namespace {

using testing::TempDir;

// Member order matters: settings needs the folder and store needs the settings. Destruction runs
// backwards, so the store is closed before the folder goes.
class StorageTest : public ::testing::Test {
 protected:
  TempDir dir;
  DatabaseSettings settings = testing::testDatabase("velmo_storage", dir.path());
  std::unique_ptr<Store> store = testing::openEmptyStore(settings);

  // Counts the rows of one address. A failed query also gives 0, because sqlQuery returns an empty
  // list on failure.
  std::size_t rowsOf(const std::string& email) {
    return store->sqlQuery("SELECT id FROM emails WHERE email = ?", {email}).size();
  }
};

TEST_F(StorageTest, AskingTwiceKeepsOneRowWithTheSecondCodeAndTheFirstTimestamp) {
  saveCode(*store, "zoe@example.fr", "AAAA");
  // Backdates the row to a fixed moment. Without this, a second save that rewrote the timestamp
  // could go unnoticed by falling within the same second.
  store->sqlExec("UPDATE emails SET timestamp = '2020-01-02 03:04:05' WHERE email = ?",
                 {std::string("zoe@example.fr")});
  saveCode(*store, "zoe@example.fr", "BBBB");

  Rows rows = store->sqlQuery("SELECT code, timestamp FROM emails WHERE email = ?",
                              {std::string("zoe@example.fr")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("code"), "BBBB");
  EXPECT_EQ(rows[0].text("timestamp"), "2020-01-02 03:04:05");
  EXPECT_EQ(checkCode(*store, "zoe@example.fr", "BBBB"), CodeCheck::matches);
  // The first code must stop working once the second has replaced it.
  EXPECT_EQ(checkCode(*store, "zoe@example.fr", "AAAA"), CodeCheck::differs);
}

TEST_F(StorageTest, QuotesAndAccentsAreStoredAndComparedAsWrittenWithoutChangingTheStatement) {
  // The quotes would end a string literal, and the rest would empty the table, if the address were
  // pasted into the SQL text. Bound as a parameter it is plain data.
  const std::string hostile = "o'brien\"); DELETE FROM emails; --@zoé.fr";
  const std::string code = "A'\"\\";
  saveCode(*store, "other@example.fr", "CCCC");
  saveCode(*store, hostile, code);

  EXPECT_EQ(checkCode(*store, hostile, code), CodeCheck::matches);
  // A condition that is true for each row would give a match if the code became part of the
  // statement.
  EXPECT_EQ(checkCode(*store, hostile, "' OR '1'='1"), CodeCheck::differs);
  EXPECT_EQ(checkCode(*store, "other@example.fr", "CCCC"), CodeCheck::matches)
      << "the other row survived";
  // Looks the row up by its code, so the quotes and backslash are also tried in a query parameter,
  // and the address is read back unchanged.
  Rows rows = store->sqlQuery("SELECT email, code FROM emails WHERE code = ?", {code});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("email"), hostile);
}

TEST_F(StorageTest, AddressesDifferingOnlyByCaseOrAccentAreDistinct) {
  // The collation is binary on purpose: an address is kept exactly as the page sent it.
  saveCode(*store, "zoe@example.fr", "AAAA");
  saveCode(*store, "Zoé@example.fr", "BBBB");
  saveCode(*store, "ZOE@example.fr", "CCCC");
  // Under a collation that ignores case or accents, these addresses would fall together and fewer
  // than three rows would remain.
  EXPECT_EQ(store->sqlQuery("SELECT id FROM emails").size(), 3u);
  EXPECT_EQ(checkCode(*store, "zoe@example.fr", "AAAA"), CodeCheck::matches);
  EXPECT_EQ(checkCode(*store, "ZOE@example.fr", "AAAA"), CodeCheck::differs);
  EXPECT_EQ(checkCode(*store, "zoe@example.fr", "aaaa"), CodeCheck::differs)
      << "codes compare case-sensitively";
}

TEST_F(StorageTest, AUtf8PayloadReadsBackByteForByte) {
  // Mixes characters of two, three and four UTF-8 bytes (é, –, 🎬) with backslashes and escaped
  // quotes. A column limited to three-byte characters, or a layer that unescapes the text, would
  // change it.
  const std::string records =
      R"({"startDate":"2026-12-20","channel":"France 2","profile":7,)"
      R"("program":{"title":"Zoé – « L'été » 🎬 \\ / \"q\"","before":"21","after":"20"}})";
  addReminder(*store, "zoe@example.fr", "2026-12-21", records);
  auto reminders = remindersOf(*store, "zoe@example.fr").value();
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_EQ(reminders[0].records, records);
  EXPECT_EQ(reminders[0].date, "2026-12-21");
  // addReminder was given no link, so the column must read back as absent, not as an empty string.
  EXPECT_FALSE(reminders[0].url.has_value());
  Rows uid = store->sqlQuery("SELECT uid FROM reminders");
  ASSERT_EQ(uid.size(), 1u);
  EXPECT_EQ(uid[0].text("uid").size(), 23u);
}

TEST_F(StorageTest, RowsReadByNameAndPositionAndNullsStayNull) {
  addReminder(*store, "a@example.fr", "2026-12-21", "{}");
  Rows rows = store->sqlQuery("SELECT email, url FROM reminders");
  ASSERT_EQ(rows.size(), 1u);
  // Positions follow the select list, so 0 is email here.
  EXPECT_EQ(rows[0][0], std::optional<std::string>("a@example.fr"));
  EXPECT_EQ(rows[0].get("url"), std::nullopt);
  // An unknown column and a NULL one both read as nullopt through get, so a misspelled name looks
  // like a NULL.
  EXPECT_EQ(rows[0].get("no_such_column"), std::nullopt);
}

// sqlQuery hides a failure behind an empty list, while sqlExec returns no count at all, which
// differs from a count of 0. Code that must tell failure from absence cannot rely on sqlQuery
// alone.
TEST_F(StorageTest, FailedStatementsGiveAnEmptyListOrNoCount) {
  EXPECT_TRUE(store->sqlQuery("SELECT nothing FROM no_such_table").empty());
  EXPECT_FALSE(store->sqlExec("UPDATE no_such_table SET a = 1").has_value());
  // The connection stays usable afterwards.
  saveCode(*store, "a@example.fr", "AAAA");
  EXPECT_EQ(checkCode(*store, "a@example.fr", "AAAA"), CodeCheck::matches);
}

TEST_F(StorageTest, ClaimsOfOverlappingRunsNeverShareAReminder) {
  addReminder(*store, "a@example.fr", "2026-12-14", "{}");
  addReminder(*store, "b@example.fr", "2026-12-15", "{}");
  addReminder(*store, "c@example.fr", "2026-12-16", "{}");
  // With the 15th as the day, the reminders of the 14th and 15th are due and the 16th is not. The
  // first run takes both, which leaves nothing for the second although it asks for the same day.
  auto first = claimDueReminders(*store, "2026-12-15", "run-1", 0, 100, 3600).value();
  auto second = claimDueReminders(*store, "2026-12-15", "run-2", 0, 100, 3600).value();
  ASSERT_EQ(first.size(), 2u) << "yesterday's and today's, not tomorrow's";
  EXPECT_EQ(first[0].email, "a@example.fr");
  EXPECT_TRUE(second.empty());

  releaseReminder(*store, first[0].id, "run-1");
  auto third = claimDueReminders(*store, "2026-12-15", "run-3", 0, 100, 3600).value();
  ASSERT_EQ(third.size(), 1u) << "a released reminder is free again";
  // A run that died holds its claim only for a while (by the database's clock).
  ASSERT_TRUE(store->sqlExec("UPDATE reminders SET claimed_at = claimed_at - 7200").has_value());
  // Moving claimed_at back by 7200 makes both claims older than the 3600 passed here. The one of
  // run-1 and the one of run-3 have therefore lapsed, and run-4 takes both; the reminder of the
  // 16th is still not due.
  auto late = claimDueReminders(*store, "2026-12-15", "run-4", 0, 100, 3600).value();
  EXPECT_EQ(late.size(), 2u);
}

TEST_F(StorageTest, TheSchemaRecordsItsVersionAndOpeningAgainKeepsTheData) {
  saveCode(*store, "a@example.fr", "AAAA");
  // Opens the same database a second time while the first connection is in use. It must neither
  // add a second version row nor lose the saved code.
  Connection again = openStore(settings);
  ASSERT_TRUE(again.store) << again.error;
  Rows version = again.store->sqlQuery("SELECT version FROM schema_version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].text("version"), std::to_string(schemaVersion()));
  EXPECT_EQ(checkCode(*again.store, "a@example.fr", "AAAA"), CodeCheck::matches);
}

TEST_F(StorageTest, AnUnreachableServerOrFileIsAnErrorWithTheDriversMessage) {
  DatabaseSettings wrong = settings;
  // Each backend needs its own way to fail: a port where nothing listens, or a file in a folder
  // that does not exist, which SQLite does not create.
  if (wrong.backend == Backend::mariadb) {
    wrong.port = std::to_string(testing::closedPort());
  } else {
    wrong.sqliteFile = dir.path() / "no_such_folder" / "db.sqlite";
  }
  Connection connection = openStore(wrong);
  EXPECT_FALSE(connection.store);
  EXPECT_FALSE(connection.error.empty());
}

TEST_F(StorageTest, ACodeHeldByAnotherAddressOrAlreadyOwnedIsRefusedAndChangesNothing) {
  ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  ASSERT_EQ(saveCode(*store, "b@example.fr", "BBBB"), SaveResult::saved);
  struct Case {
    const char* behaviour;
    const char* email;
    const char* code;
    SaveResult expected;
  };
  const Case cases[] = {
      {"a new address asking for a taken code", "c@example.fr", "AAAA", SaveResult::taken},
      {"a known address asking for another's code", "b@example.fr", "AAAA", SaveResult::taken},
      {"a known address asking for its own code", "a@example.fr", "AAAA", SaveResult::taken},
      {"a known address and a free code", "b@example.fr", "CCCC", SaveResult::saved},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saveCode(*store, c.email, c.code), c.expected) << c.behaviour;
  }
  EXPECT_EQ(checkCode(*store, "a@example.fr", "AAAA"), CodeCheck::matches);
  EXPECT_EQ(checkCode(*store, "b@example.fr", "CCCC"), CodeCheck::matches);
  // A refused new address must not leave a row behind without its code.
  EXPECT_EQ(rowsOf("c@example.fr"), 0u);
}

TEST_F(StorageTest, EveryNewCodeOfAnAddressDiffersFromItsLastAndFromEveryOtherAddress) {
  std::string last;
  for (int i = 0; i < 200; ++i) {
    const std::string email = i % 2 == 0 ? "same@example.fr" : "u" + std::to_string(i) + "@x.fr";
    DrawnCode drawn = storeNewCode(*store, email);
    ASSERT_EQ(drawn.status, DrawnCode::Status::stored);
    ASSERT_EQ(drawn.code.size(), 4u);
    EXPECT_EQ(drawn.code.find_first_not_of(kCodeAlphabet), std::string::npos);
    EXPECT_EQ(checkCode(*store, email, drawn.code), CodeCheck::matches);
    if (i % 2 == 0) {
      // Compares with the draw just before it for this address; a code given up earlier may come
      // back.
      EXPECT_NE(drawn.code, last);
      last = drawn.code;
    }
  }
  Rows codes = store->sqlQuery("SELECT code FROM emails");
  std::unordered_set<std::string> distinct;
  // A shared code would make the set smaller than the row count.
  for (const Row& row : codes) distinct.insert(row.text("code"));
  EXPECT_EQ(distinct.size(), codes.size()) << "no code is shared";
}

TEST_F(StorageTest, WhenEveryCodeIsTakenDrawingSaysSoAndStoresNothing) {
  // Filling MariaDB with 1.7 million rows takes most of a minute here; the refusal it would
  // meet is the unique key of the table above, which both backends already face.
  if (store->backend() == Backend::mariadb) GTEST_SKIP() << "SQLite only, for time";
  // Every one of the 36^4 codes, each held by its own address.
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1679615) "
      "INSERT INTO emails (email, code, timestamp) SELECT 'u' || i, "
      "substr(?1, i / 46656 + 1, 1) || substr(?1, i / 1296 % 36 + 1, 1) || "
      "substr(?1, i / 36 % 36 + 1, 1) || substr(?1, i % 36 + 1, 1), '' FROM n";
  // The query writes i as four base-36 digits and uses each as a place in the alphabet, plus 1
  // because substr counts from 1. For example, 1296 gives the digits 0, 1, 0, 0, and the last
  // value, 1679615, gives 35 four times. The count returned proves that the table is full.
  ASSERT_EQ(store->sqlExec(fill, {std::string(kCodeAlphabet)}),
            std::optional<std::int64_t>(kCodeCount));
  EXPECT_EQ(storeNewCode(*store, "new@example.fr").status, DrawnCode::Status::exhausted);
  EXPECT_EQ(storeNewCode(*store, "u7@example.fr").status, DrawnCode::Status::exhausted);
  EXPECT_EQ(rowsOf("new@example.fr"), 0u);
  store->sqlExec("DELETE FROM emails");
}

TEST_F(StorageTest, AConnectionTheServerClosedIsReplacedAndTheStatementRunsOnce) {
  if (store->backend() != Backend::mariadb) GTEST_SKIP() << "a SQLite file has no server";
  ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  // The kill has to come from a second session, since the connection under test is the victim.
  Connection other = openStore(settings);
  ASSERT_TRUE(other.store) << other.error;
  struct Case {
    const char* behaviour;
    std::function<void(const std::string& id)> close;
  };
  const std::vector<Case> cases = {
      {"killed by an administrator",
       [&](const std::string& id) { other.store->sqlExec("KILL CONNECTION " + id); }},
      {"timed out while idle",
       [&](const std::string&) {
         // The session lowers its own idle limit to one second; sleeping for 2.5 seconds then lets
         // the server close it.
         store->sqlExec("SET SESSION wait_timeout = 1");
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
       }},
  };
  for (const auto& c : cases) {
    // The server gives each connection its own id, so comparing ids before and after shows whether
    // the store has reconnected.
    Rows id = store->sqlQuery("SELECT CONNECTION_ID() AS id");
    ASSERT_EQ(id.size(), 1u) << c.behaviour;
    c.close(id[0].text("id"));
    // The first statement after the close is the one that meets the dead connection. It must
    // return its normal answer, with no error reaching the caller.
    EXPECT_EQ(checkCode(*store, "a@example.fr", "AAAA"), CodeCheck::matches) << c.behaviour;
    EXPECT_TRUE(addReminder(*store, "a@example.fr", "2026-12-21", "{}")) << c.behaviour;
    EXPECT_FALSE(store->broken()) << c.behaviour;
    Rows again = store->sqlQuery("SELECT CONNECTION_ID() AS id");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].text("id"), id[0].text("id")) << c.behaviour << ": a fresh connection";
  }
  // Two cases with one insert each give two rows. A statement repeated after it had already run
  // would leave more.
  EXPECT_EQ(remindersOf(*store, "a@example.fr").value().size(), 2u) << "each insert ran once";
}

// A store that counts the writing statements run through it.
class StatementCounter : public Store {
 public:
  // Keeps a reference, so the wrapped store must outlive the counter.
  explicit StatementCounter(Store& inner) : inner_(inner) {}
  Backend backend() const noexcept override { return inner_.backend(); }
  // Forwards to query, not sqlQuery, so that a failure stays nullopt and does not turn into an
  // empty list.
  std::optional<Rows> runQuery(std::string_view sql, const Params& params) override {
    return inner_.query(sql, params);
  }
  std::optional<std::int64_t> runExec(std::string_view sql, const Params& params) override {
    // Counted before forwarding, so attempts that fail are included.
    ++writes;
    return inner_.sqlExec(sql, params);
  }
  // The failure is recorded in the wrapped store, so it has to be read from there for a retry
  // decision made on the counter.
  Failure lastStatementFailure() const noexcept override { return inner_.lastFailure(); }
  bool transactionOpen() const noexcept override { return inner_.transactionOpen(); }
  void willRetryConflicts(bool retrying) noexcept override { inner_.willRetryConflicts(retrying); }
  bool runScript(const std::string& script) override { return inner_.runScript(script); }
  int writes = 0;

 private:
  Store& inner_;
};

// A write that waited its whole lock-wait time-out behind another transaction is not run again
// and again: only a deadlock (a Galera conflict) is.
TEST_F(StorageTest, AWriteThatTimedOutWaitingForALockRunsOnce) {
  if (store->backend() != Backend::mariadb) GTEST_SKIP() << "SQLite has no row locks";
  ASSERT_EQ(saveCode(*store, "lock@example.fr", "LOCK"), SaveResult::saved);
  Connection holder = openStore(settings);
  ASSERT_TRUE(holder.store) << holder.error;
  // The transaction is left open on purpose: its update keeps the row locked until the rollback at
  // the end.
  ASSERT_TRUE(
      holder.store->runScript("START TRANSACTION;\nUPDATE emails SET code_at = code_at + 1 WHERE "
                              "email = 'lock@example.fr';"));
  // Shortens the wait on the connection under test to one second, so the blocked write gives up
  // quickly.
  ASSERT_TRUE(store->runScript("SET SESSION innodb_lock_wait_timeout = 1;"));
  StatementCounter counted(*store);
  EXPECT_FALSE(counted.execRetrying("UPDATE emails SET code = 'LCK2' WHERE email = ?",
                                    {std::string("lock@example.fr")}));
  // A retried write would wait for the lock again and raise this count above 1.
  EXPECT_EQ(counted.writes, 1);
  holder.store->runScript("ROLLBACK;");
}

TEST_F(StorageTest, AFailingStoreIsToldApartFromFindingNothing) {
  ASSERT_EQ(saveCode(*store, "a@example.fr", "AAAA"), SaveResult::saved);
  addReminder(*store, "a@example.fr", "2026-12-21", "{}");
  // Another connection takes the tables away: every statement of this one now fails.
  Connection other = openStore(settings);
  ASSERT_TRUE(other.store) << other.error;
  ASSERT_TRUE(other.store->sqlExec("DROP TABLE reminders").has_value());
  ASSERT_TRUE(other.store->sqlExec("DROP TABLE emails").has_value());
  // Each function reports the failure in its own way: failed instead of differs, nullopt instead
  // of an empty list, and false for the insert. A caller can therefore avoid treating a database
  // fault as a wrong code or as having no reminders.
  EXPECT_EQ(checkCode(*store, "a@example.fr", "AAAA"), CodeCheck::failed);
  EXPECT_FALSE(remindersOf(*store, "a@example.fr").has_value());
  EXPECT_FALSE(addReminder(*store, "a@example.fr", "2026-12-21", "{}"));
  EXPECT_EQ(saveCode(*store, "a@example.fr", "BBBB"), SaveResult::failed);
  EXPECT_EQ(storeNewCode(*store, "a@example.fr").status, DrawnCode::Status::failed);
  // Opening a connection puts the tables back for the next test.
  ASSERT_TRUE(openStore(settings).store);
}

}  // namespace
}  // namespace velmo::service
