// The one interface every statement of the service goes through, with a MariaDB and a SQLite
// implementation. Outside values only ever travel as bound parameters: the statement text is
// always a constant of this program.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace velmo::service {

enum class Backend { sqlite, mariadb };

// A bound parameter: SQL NULL, a whole number or a text (UTF-8).
using Param = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Params = std::vector<Param>;

// One result row, readable by position and by column name. Every value comes back as text
// (NULL as nullopt), whatever the column's type.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names,
      std::vector<std::optional<std::string>> values);

  std::size_t size() const noexcept { return values_.size(); }
  const std::optional<std::string>& operator[](std::size_t index) const;
  // nullopt for an unknown column as for a NULL value.
  std::optional<std::string> get(std::string_view column) const;
  // The value as text, "" for NULL or an unknown column.
  std::string text(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<std::optional<std::string>> values_;
};
using Rows = std::vector<Row>;

// Why the last statement failed, for the callers that act on it.
// `conflict`: a concurrent writer won (a deadlock, or a Galera node's certification of another
// node's write): the statement changed nothing and may simply run again.
enum class Failure { none, duplicate, conflict, other };

class Store {
 public:
  virtual ~Store() = default;
  virtual Backend backend() const noexcept = 0;

  // Runs a reading statement; nullopt when it failed in any way (also logged).
  std::optional<Rows> query(std::string_view sql, const Params& params = {});
  // Runs a writing statement; the number of changed rows, or nullopt when it failed (also
  // logged).
  std::optional<std::int64_t> sqlExec(std::string_view sql, const Params& params = {});
  // After a failed statement: a unique key refused the row, a conflict, or anything else.
  Failure lastFailure() const noexcept {
    return transactionLost_ ? Failure::conflict : lastStatementFailure();
  }
  // True once the connection itself is lost: a pool throws it away instead of reusing it.
  virtual bool broken() const noexcept { return false; }
  // Whether a locking read may pass over rows that others hold (`SKIP LOCKED`, MariaDB 10.6 on).
  virtual bool skipsLocked() const noexcept { return false; }
  // While set, a conflict of the next statement is not logged: its caller runs it again.
  virtual void willRetryConflicts(bool) noexcept {}
  // Runs a script of statements, each ending a line with ";" (migrations only: no parameters).
  virtual bool runScript(const std::string& script) = 0;
  // Whether the database, in its last answer on this connection, still held a transaction
  // open. A Galera node that aborts a transaction for another node's write may roll it back
  // between two statements and answer the next read as if none had been opened: only this
  // tells.
  virtual bool transactionOpen() const noexcept { return true; }

  // A write that runs again while it loses to concurrent writers. On a Galera cluster a hot
  // row (a shared counter) written through three nodes at once loses often: the waits grow
  // and are drawn at random, so the writers stop meeting, and end after about half a second.
  // Inside a transaction it runs once: a conflict has rolled back all of it, and only the
  // whole runs again (runTransaction).
  std::optional<std::int64_t> execRetrying(std::string_view sql, const Params& params = {}) {
    if (inTransaction) return sqlExec(sql, params);
    thread_local std::minstd_rand draw{std::random_device{}()};
    for (int attempt = 0;; ++attempt) {
      // Only the last attempt's conflict is worth a line in the log.
      willRetryConflicts(attempt < kWriteAttempts - 1);
      auto changed = sqlExec(sql, params);
      willRetryConflicts(false);
      if (changed || lastFailure() != Failure::conflict || attempt == kWriteAttempts - 1) {
        return changed;
      }
      const int ceiling = std::min(2 << attempt, 100);  // milliseconds
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<int>(ceiling * 500, ceiling * 1000)(draw)));
    }
  }
  static constexpr int kWriteAttempts = 10;

  // Set while a Transaction is open on this connection (transaction.h).
  bool inTransaction = false;
  // Set once the open transaction is known lost: a statement of it failed in a conflict, or
  // the database answered one outside it. From then on none of its statements is sent (it
  // would run on its own, committed at once) and it is not committed: its body runs again
  // whole.
  bool conflictInTransaction = false;

  // A read where a failure may count as finding nothing (tests, tools).
  Rows sqlQuery(std::string_view sql, const Params& params = {}) {
    return query(sql, params).value_or(Rows{});
  }

 protected:
  // The backend's own statements, sent as they are.
  virtual std::optional<Rows> runQuery(std::string_view sql, const Params& params) = 0;
  virtual std::optional<std::int64_t> runExec(std::string_view sql, const Params& params) = 0;
  // Why the backend's last statement failed.
  virtual Failure lastStatementFailure() const noexcept = 0;

 private:
  // Before a statement of an open transaction: false when the transaction is already lost.
  bool mayRun() noexcept;
  // After it: false when it failed or ran outside the transaction, which is then lost.
  bool settle(bool succeeded, bool writes);

  bool transactionLost_ = false;
};

// A connection attempt: the store, or the driver's message and error number.
struct Connection {
  std::unique_ptr<Store> store;
  std::string error;
  unsigned errorNumber = 0;
};

}  // namespace velmo::service
