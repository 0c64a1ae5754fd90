#include "velmo/service/transaction.h"

#include <chrono>
#include <random>
#include <thread>

namespace velmo::service {

Transaction::Transaction(Store& store) : store_(store) {
  // MariaDB connections read committed for their whole session (set when they open).
  if (!store.sqlExec(store.backend() == Backend::mariadb ? "START TRANSACTION"
                                                         : "BEGIN IMMEDIATE")) {
    return;
  }
  open_ = true;
  store.inTransaction = true;
  store.conflictInTransaction = false;
}

Transaction::~Transaction() {
  if (!open_) return;
  close();
  store_.sqlExec("ROLLBACK");
}

bool Transaction::commit() {
  if (!open_) return false;
  close();
  // A transaction already lost is not committed: COMMIT would succeed on nothing, and the
  // statements that ran outside it would pass for its own.
  if (store_.conflictInTransaction || !store_.transactionOpen()) {
    failure_ = Failure::conflict;
    store_.conflictInTransaction = true;
    store_.sqlExec("ROLLBACK");
    return false;
  }
  if (store_.sqlExec("COMMIT")) return true;
  failure_ = store_.lastFailure();
  // A commit that failed left the transaction open on SQLite; it must not linger.
  store_.sqlExec("ROLLBACK");
  return false;
}

void Transaction::close() {
  open_ = false;
  store_.inTransaction = false;
}

TransactionEnd runTransaction(Store& store,
                              const std::function<TransactionEnd(Transaction&)>& body) {
  thread_local std::minstd_rand draw{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == Store::kWriteAttempts - 1;
    store.willRetryConflicts(!last);
    TransactionEnd end = TransactionEnd::failed;
    Failure failure = Failure::other;
    {
      Transaction transaction(store);
      if (transaction.open()) end = body(transaction);
      failure = store.conflictInTransaction ? Failure::conflict : transaction.failure();
    }
    store.willRetryConflicts(false);
    if (end == TransactionEnd::done || failure != Failure::conflict || last) return end;
    const int ceiling = std::min(2 << attempt, 100);  // milliseconds
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<int>(ceiling * 500, ceiling * 1000)(draw)));
  }
}

}  // namespace velmo::service
