// Storage against the backend under test (SQLite, or a real MariaDB server).
#include <gtest/gtest.h>

#include "service_test_support.h"
#include "velmo/service/backends.h"
#include "velmo/service/storage.h"

namespace velmo::service {
namespace {

using testing::TempDir;

class StorageTest : public ::testing::Test {
 protected:
  TempDir dir;
  DatabaseSettings settings = testing::testDatabase("velmo_storage", dir.path());
  std::unique_ptr<Store> store = testing::openEmptyStore(settings);

  std::size_t rowsOf(const std::string& email) {
    return store->sqlQuery("SELECT id FROM emails WHERE email = ?", {email}).size();
  }
};

TEST_F(StorageTest, AskingTwiceKeepsOneRowWithTheSecondCodeAndTheFirstTimestamp) {
  saveCode(*store, "zoe@example.fr", "AAAA");
  store->sqlExec("UPDATE emails SET timestamp = '2020-01-02 03:04:05' WHERE email = ?",
                 {std::string("zoe@example.fr")});
  saveCode(*store, "zoe@example.fr", "BBBB");

  Rows rows = store->sqlQuery("SELECT code, timestamp FROM emails WHERE email = ?",
                              {std::string("zoe@example.fr")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("code"), "BBBB");
  EXPECT_EQ(rows[0].text("timestamp"), "2020-01-02 03:04:05");
  EXPECT_TRUE(codeMatches(*store, "zoe@example.fr", "BBBB"));
  EXPECT_FALSE(codeMatches(*store, "zoe@example.fr", "AAAA"));
}

TEST_F(StorageTest, QuotesAndAccentsAreStoredAndComparedAsWrittenWithoutChangingTheStatement) {
  const std::string hostile = "o'brien\"); DELETE FROM emails; --@zoé.fr";
  const std::string code = "A'\"\\";
  saveCode(*store, "other@example.fr", "CCCC");
  saveCode(*store, hostile, code);

  EXPECT_TRUE(codeMatches(*store, hostile, code));
  EXPECT_FALSE(codeMatches(*store, hostile, "' OR '1'='1"));
  EXPECT_TRUE(codeMatches(*store, "other@example.fr", "CCCC")) << "the other row survived";
  Rows rows = store->sqlQuery("SELECT email, code FROM emails WHERE code = ?", {code});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("email"), hostile);
}

TEST_F(StorageTest, AddressesDifferingOnlyByCaseOrAccentAreDistinct) {
  // The collation is binary on purpose: an address is kept exactly as the page sent it.
  saveCode(*store, "zoe@example.fr", "AAAA");
  saveCode(*store, "Zoé@example.fr", "BBBB");
  saveCode(*store, "ZOE@example.fr", "CCCC");
  EXPECT_EQ(store->sqlQuery("SELECT id FROM emails").size(), 3u);
  EXPECT_TRUE(codeMatches(*store, "zoe@example.fr", "AAAA"));
  EXPECT_FALSE(codeMatches(*store, "ZOE@example.fr", "AAAA"));
  EXPECT_FALSE(codeMatches(*store, "zoe@example.fr", "aaaa")) << "codes compare case-sensitively";
}

TEST_F(StorageTest, AUtf8PayloadReadsBackByteForByte) {
  const std::string records =
      R"({"startDate":"2026-12-20","channel":"France 2","profile":7,)"
      R"("program":{"title":"Zoé – « L'été » 🎬 \\ / \"q\"","before":"21","after":"20"}})";
  addReminder(*store, "zoe@example.fr", "2026-12-21", records);
  auto reminders = remindersOf(*store, "zoe@example.fr");
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_EQ(reminders[0].records, records);
  EXPECT_EQ(reminders[0].date, "2026-12-21");
  EXPECT_FALSE(reminders[0].url.has_value());
  Rows uid = store->sqlQuery("SELECT uid FROM reminders");
  ASSERT_EQ(uid.size(), 1u);
  EXPECT_EQ(uid[0].text("uid").size(), 23u);
}

TEST_F(StorageTest, RowsReadByNameAndPositionAndNullsStayNull) {
  addReminder(*store, "a@example.fr", "2026-12-21", "{}");
  Rows rows = store->sqlQuery("SELECT email, url FROM reminders");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::optional<std::string>("a@example.fr"));
  EXPECT_EQ(rows[0].get("url"), std::nullopt);
  EXPECT_EQ(rows[0].get("no_such_column"), std::nullopt);
}

TEST_F(StorageTest, FailedStatementsGiveAnEmptyListOrNoCount) {
  EXPECT_TRUE(store->sqlQuery("SELECT nothing FROM no_such_table").empty());
  EXPECT_FALSE(store->sqlExec("UPDATE no_such_table SET a = 1").has_value());
  // The connection stays usable afterwards.
  saveCode(*store, "a@example.fr", "AAAA");
  EXPECT_TRUE(codeMatches(*store, "a@example.fr", "AAAA"));
}

TEST_F(StorageTest, ADrawnCodeNeverEqualsAStoredOne) {
  std::unordered_set<std::string> stored;
  for (int i = 0; i < 300; ++i) {
    auto code = drawCode(*store);
    ASSERT_TRUE(code.has_value());
    EXPECT_FALSE(stored.contains(*code)) << *code;
    ASSERT_EQ(code->size(), 4u);
    EXPECT_EQ(code->find_first_not_of(kCodeAlphabet), std::string::npos);
    saveCode(*store, "user" + std::to_string(i) + "@example.fr", *code);
    stored.insert(*code);
  }
}

TEST_F(StorageTest, ClaimsOfOverlappingRunsNeverShareAReminder) {
  addReminder(*store, "a@example.fr", "2026-12-14", "{}");
  addReminder(*store, "b@example.fr", "2026-12-15", "{}");
  addReminder(*store, "c@example.fr", "2026-12-16", "{}");
  auto first = claimDueReminders(*store, "2026-12-15", "run-1", 1000, 1000 - 3600);
  auto second = claimDueReminders(*store, "2026-12-15", "run-2", 1001, 1001 - 3600);
  ASSERT_EQ(first.size(), 2u) << "yesterday's and today's, not tomorrow's";
  EXPECT_EQ(first[0].email, "a@example.fr");
  EXPECT_TRUE(second.empty());

  releaseReminder(*store, first[0].id, "run-1");
  auto third = claimDueReminders(*store, "2026-12-15", "run-3", 1002, 1002 - 3600);
  ASSERT_EQ(third.size(), 1u) << "a released reminder is free again";
  // A run that died holds its claim only for a while.
  auto late = claimDueReminders(*store, "2026-12-15", "run-4", 1000 + 7200, 1000 + 3600);
  EXPECT_EQ(late.size(), 2u);
}

TEST_F(StorageTest, TheSchemaRecordsItsVersionAndOpeningAgainKeepsTheData) {
  saveCode(*store, "a@example.fr", "AAAA");
  Connection again = openStore(settings);
  ASSERT_TRUE(again.store) << again.error;
  Rows version = again.store->sqlQuery("SELECT version FROM schema_version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].text("version"), std::to_string(schemaVersion()));
  EXPECT_TRUE(codeMatches(*again.store, "a@example.fr", "AAAA"));
}

TEST_F(StorageTest, AnUnreachableServerOrFileIsAnErrorWithTheDriversMessage) {
  DatabaseSettings wrong = settings;
  if (wrong.backend == Backend::mariadb) {
    wrong.port = std::to_string(testing::closedPort());
  } else {
    wrong.sqliteFile = dir.path() / "no_such_folder" / "db.sqlite";
  }
  Connection connection = openStore(wrong);
  EXPECT_FALSE(connection.store);
  EXPECT_FALSE(connection.error.empty());
}

TEST(CodeDrawing, FindsTheLastFreeCodeAndSaysSoWhenNoneIsLeft) {
  std::unordered_set<std::string> taken;
  taken.reserve(kCodeCount);
  std::string code = "0000";
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    std::size_t n = i;
    for (int k = 3; k >= 0; --k) {
      code[static_cast<std::size_t>(k)] = kCodeAlphabet[n % 36];
      n /= 36;
    }
    if (code != "Z9Q1") taken.insert(code);
  }
  EXPECT_EQ(drawCode(taken), std::optional<std::string>("Z9Q1"));
  taken.insert("Z9Q1");
  EXPECT_EQ(drawCode(taken), std::nullopt);
}

}  // namespace
}  // namespace velmo::service
