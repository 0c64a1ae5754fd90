// A transaction over one pooled connection: opened by the constructor, rolled back by the
// destructor unless committed, so that no early return leaves the connection inside it.
// Statements inside run once (Store::execRetrying does not re-run them): a deadlock or a
// certification conflict has rolled the whole transaction back, and only the whole may run
// again (runTransaction).
#pragma once

#include <functional>
#include <optional>

#include "velmo/service/store.h"

namespace velmo::service {

class Transaction {
 public:
  // MariaDB: READ COMMITTED, so that a locking read of a missing row locks no gap, and every
  // read sees what was committed before it. SQLite: IMMEDIATE, the file's one writer lock from
  // the start (its reads then see every earlier commit, and nobody commits before it ends);
  // a transaction that writes nothing writes nothing to the file.
  explicit Transaction(Store& store);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool open() const noexcept { return open_; }
  // False when the commit failed (store.lastFailure() tells whether it was a conflict).
  bool commit();
  // Why the last statement, or the commit, failed.
  Failure failure() const noexcept {
    return failure_ != Failure::none ? failure_ : store_.lastFailure();
  }

 private:
  void close();

  Store& store_;
  bool open_ = false;
  Failure failure_ = Failure::none;
};

// What a transaction's body tells: done (whatever its answer), or failed; a conflict among the
// failures makes the whole body run again, a few times with growing random waits.
enum class TransactionEnd { done, failed };
TransactionEnd runTransaction(Store& store,
                              const std::function<TransactionEnd(Transaction&)>& body);

}  // namespace velmo::service
