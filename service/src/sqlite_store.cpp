#include <sqlite3.h>

#include <iostream>
#include <map>

#include "velmo/service/backends.h"
#include "velmo/service/migrations.h"

namespace velmo::service {
namespace {

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override {
    // Statements go first: sqlite3_close() refuses to close a connection that still has
    // unfinalized ones.
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  // The store owns raw handles, and a copy would finalize and close them a second time.
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, including a
  // rollback it makes by itself after an error. Asking it is therefore more reliable than keeping
  // a flag.
  bool transactionOpen() const noexcept override { return sqlite3_get_autocommit(db_) == 0; }
  Failure lastStatementFailure() const noexcept override { return failure_; }

  Backend backend() const noexcept override { return Backend::sqlite; }

  std::optional<Rows> runQuery(std::string_view sql, const Params& params) override {
    Rows rows;
    sqlite3_stmt* statement = prepare(sql, params);
    if (statement == nullptr) return std::nullopt;
    const int columns = sqlite3_column_count(statement);
    // The rows of a result share one list of column names.
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < columns; ++i) names->emplace_back(sqlite3_column_name(statement, i));
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> values;
      values.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) {
        if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
          values.emplace_back(std::nullopt);
        } else {
          // The text is fetched before its byte count, because the fetch may convert the value and
          // change its size. Numbers arrive as text too, 42 as "42", and the explicit length keeps
          // embedded NULs.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
          values.emplace_back(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
        }
      }
      rows.emplace_back(names, std::move(values));
    }
    if (rc != SQLITE_DONE) {
      fail(statement, "query");
      return std::nullopt;
    }
    // A statement that has been stepped accepts no new bindings until it is reset, and prepare()
    // relies on finding it reset.
    sqlite3_reset(statement);
    return rows;
  }

  std::optional<std::int64_t> runExec(std::string_view sql, const Params& params) override {
    sqlite3_stmt* statement = prepare(sql, params);
    if (statement == nullptr) return std::nullopt;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      fail(statement, "write");
      return std::nullopt;
    }
    sqlite3_reset(statement);
    // An upsert whose WHERE clause is false counts 0 here. A statement that is not an insert,
    // update or delete leaves the count of the previous one standing.
    return sqlite3_changes64(db_);
  }

  bool runScript(const std::string& script) override {
    char* message = nullptr;
    // Execution stops at the first failing statement; those before it stay applied unless the
    // script opened a transaction. failure_ is not touched on this path.
    if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      report("schema", message != nullptr ? message : "?");
      sqlite3_free(message);
      return false;
    }
    return true;
  }

 private:
  void fail(sqlite3_stmt* statement, const char* what) {
    // The extended code is needed to tell a unique key from other constraints, and a stale
    // snapshot from an ordinary busy database.
    const int code = sqlite3_extended_errcode(db_);
    failure_ = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY
                   ? Failure::duplicate
               // A transaction's first write after another connection committed: its reads
               // are stale, and only the whole transaction may run again.
               : code == SQLITE_BUSY_SNAPSHOT ? Failure::conflict
                                              : Failure::other;
    // A unique key doing its job is an expected outcome for the caller, not a fault; nor is a
    // conflict that the caller is about to run again.
    if (failure_ != Failure::duplicate && !(failure_ == Failure::conflict && retrying_)) {
      report(what, sqlite3_errmsg(db_));
    }
    sqlite3_reset(statement);
  }

  sqlite3_stmt* prepare(std::string_view sql, const Params& params) {
    // The pessimistic value covers each early return below; it becomes none only after all values
    // are bound.
    failure_ = Failure::other;
    // This refers to the slot in the map, so compiling writes the handle straight into the cache.
    // After a failed compile the slot is erased, leaving no null entry behind.
    sqlite3_stmt*& statement = statements_[std::string(sql)];
    if (statement == nullptr &&
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, nullptr) != SQLITE_OK) {
      report("prepare", sqlite3_errmsg(db_));
      statements_.erase(std::string(sql));
      return nullptr;
    }
    // Clearing drops the last call's values, so a placeholder without a parameter reads as NULL
    // and not as an old value.
    sqlite3_clear_bindings(statement);
    int index = 1;
    for (const Param& param : params) {
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::int64_t>(param)) {
        rc = sqlite3_bind_int64(statement, index, std::get<std::int64_t>(param));
      } else if (std::holds_alternative<std::string>(param)) {
        const auto& text = std::get<std::string>(param);
        // SQLITE_TRANSIENT makes SQLite copy the text, since the binding outlives the caller's
        // parameters.
        rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(statement, index);
      }
      if (rc != SQLITE_OK) {
        report("bind", sqlite3_errmsg(db_));
        return nullptr;
      }
      ++index;
    }
    failure_ = Failure::none;
    return statement;
  }

  static void report(const char* what, const char* message) {
    // The statement and its values are never logged: they may hold addresses and codes.
    std::cerr << "[sqlite] " << what << " failed: " << message << '\n';
  }

  void willRetryConflicts(bool retrying) noexcept override { retrying_ = retrying; }
  bool retrying_ = false;

  sqlite3* db_;
  Failure failure_ = Failure::none;
  // Nothing is evicted before the destructor, so SQL text should come in few shapes, with values
  // passed as parameters.
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace

Connection openSqlite(const DatabaseSettings& settings) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(settings.sqliteFile.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open usually yields a handle. It holds the error message, so that is read
    // before the close; closing a null handle does nothing.
    Connection failed{nullptr, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc),
                      static_cast<unsigned>(rc)};
    sqlite3_close(db);
    return failed;
  }
  sqlite3_busy_timeout(db, 10000);
  auto store = std::make_unique<SqliteStore>(db);
  // On failure the unique_ptr destroys the store, which closes the connection.
  if (!store->runScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") ||
      !migrate(*store).ok) {
    return {nullptr, "the SQLite schema could not be applied", 1};
  }
  return {std::move(store), {}, 0};
}

}  // namespace velmo::service
