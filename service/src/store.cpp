#include "velmo/service/store.h"

#include <iostream>

namespace velmo::service {

std::optional<Rows> Store::query(std::string_view sql, const Params& params) {
  if (!mayRun()) return std::nullopt;
  auto rows = runQuery(sql, params);
  if (!settle(rows.has_value(), false)) return std::nullopt;
  return rows;
}

std::optional<std::int64_t> Store::sqlExec(std::string_view sql, const Params& params) {
  if (!mayRun()) return std::nullopt;
  auto changed = runExec(sql, params);
  if (!settle(changed.has_value(), true)) return std::nullopt;
  return changed;
}

bool Store::mayRun() noexcept {
  transactionLost_ = false;
  if (!inTransaction || !conflictInTransaction) return true;
  transactionLost_ = true;
  return false;
}

bool Store::settle(bool succeeded, bool writes) {
  if (!inTransaction) return succeeded;
  if (!succeeded) {
    if (lastStatementFailure() == Failure::conflict) conflictInTransaction = true;
    return false;
  }
  if (transactionOpen()) return true;
  // The database rolled the transaction back without telling this statement: what it answered
  // belongs to no transaction, and what the body would do next would be committed on its own.
  conflictInTransaction = true;
  transactionLost_ = true;
  if (writes) {
    std::cerr << "[store] a write ran after the database had rolled its transaction back; the "
                 "transaction runs again\n";
  }
  return false;
}

}  // namespace velmo::service
