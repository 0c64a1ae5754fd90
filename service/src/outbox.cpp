/*
 * Keeps outgoing mails as rows of the outbox table and hands them to senders under claims that
 * expire. A mail is stored as due at once; claiming it writes the claim's name, moves its due time
 * forward by the lease and counts an attempt, so a mail whose sender died falls due again when the
 * lease runs out. The holder then renews the lease, deletes the row, postpones it or releases it.
 * Those statements match both id and claim, so a sender whose claim was replaced changes nothing.
 */
#include "velmo/service/outbox.h"

#include "velmo/service/transaction.h"

namespace velmo::service {
namespace {

// The database's clock, which every instance shares, in seconds.
const char* nowSql(const Store& store) {
  // strftime gives text; the cast makes it a number that can be compared with and added to
  // seconds.
  return store.backend() == Backend::mariadb ? "UNIX_TIMESTAMP()"
                                             : "CAST(strftime('%s', 'now') AS INTEGER)";
}

// Each search resumes at the spot just replaced. That ends because neither backend's expression
// contains the marker itself.
std::string withNow(const Store& store, std::string sql) {
  for (auto at = sql.find("$now"); at != std::string::npos; at = sql.find("$now", at)) {
    sql.replace(at, 4, nowSql(store));
  }
  return sql;
}

// The query must name its column "n". No value means the count is unknown, which callers must keep
// apart from a count of zero.
std::optional<std::int64_t> count(const std::optional<Rows>& rows) {
  if (!rows || rows->empty()) return std::nullopt;
  try {
    return std::stoll(rows->front().text("n"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::int64_t> countMails(Store& store) {
  return count(store.query("SELECT COUNT(*) AS n FROM outbox"));
}

bool storeMail(Store& store, const mail::Message& message) {
  auto stored =
      store.execRetrying(withNow(store,
                                 "INSERT INTO outbox (recipient, subject, html, queued_at, due_at) "
                                 "VALUES (?, ?, ?, $now, $now)"),
                         {message.to, message.subject, message.html});
  // Success means exactly one row was inserted, not merely that the statement ran.
  return stored && *stored == 1;
}

// A count equal to the capacity is already full: with a capacity of 100, a mail is stored at a
// count of 99 and refused at 100. When the count cannot be read, nothing is stored.
Queued queueMail(Store& store, const mail::Message& message, std::int64_t capacity) {
  auto waiting = countMails(store);
  if (!waiting) return Queued::failed;
  if (*waiting >= capacity) return Queued::full;
  return storeMail(store, message) ? Queued::stored : Queued::failed;
}

namespace {

// A missing or NULL id or attempts reads as empty text, which the number conversion rejects;
// callers then fail the whole batch instead of sending a mail they could not settle afterwards.
std::optional<OutboxMail> toMail(const Row& row) {
  OutboxMail mail;
  try {
    mail.id = std::stoll(row.text("id"));
    mail.attempts = std::stoi(row.text("attempts"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  mail.message = {row.text("recipient"), row.text("subject"), row.text("html")};
  return mail;
}

// The due rows, oldest due first. A mail held by a sender of the previous version has kept its
// `due_at` and shows its claim's age in `claimed_at` only, hence the second condition (which
// this version's claims meet whenever `due_at` does).
constexpr const char* kDue =
    "FROM outbox WHERE due_at <= $now AND (claim IS NULL OR claimed_at <= $now - ?) "
    "ORDER BY due_at, id LIMIT ?";

// The SELECT locks the due rows and passes over those another transaction has locked, so parallel
// senders take different mails without waiting. The UPDATE has to run in the same transaction,
// because the locks end with it.
ClaimedMails claimSkippingLocked(Store& store, const std::string& claim, std::int64_t leaseSeconds,
                                 int batch) {
  ClaimedMails claimed;
  const TransactionEnd end = runTransaction(store, [&](Transaction& transaction) {
    // Should this body run more than once, mails gathered by an earlier run must not stay in the
    // list.
    claimed.mails.clear();
    auto rows =
        store.query(withNow(store, std::string("SELECT id, recipient, subject, html, attempts ") +
                                       kDue + " FOR UPDATE SKIP LOCKED"),
                    {leaseSeconds, static_cast<std::int64_t>(batch)});
    if (!rows) return TransactionEnd::failed;
    // Nothing due is a normal outcome: the caller gets an empty list, not a failure.
    if (rows->empty()) return TransactionEnd::done;
    // One statement for the batch; its text depends only on the batch's size.
    std::string sql = withNow(store,
                              "UPDATE outbox SET claim = ?, claimed_at = $now, due_at = $now + ?, "
                              "attempts = attempts + 1 WHERE id IN (");
    // The values follow the order of the placeholders: claim, lease, then one id per row. Three
    // rows end the statement with "IN (?, ?, ?)".
    Params params{claim, leaseSeconds};
    for (std::size_t i = 0; i < rows->size(); ++i) {
      auto mail = toMail((*rows)[i]);
      if (!mail) return TransactionEnd::failed;
      // The row was read before the UPDATE adds its attempt, so the copy is raised by hand to
      // agree with what will be stored.
      ++mail->attempts;
      params.emplace_back(mail->id);
      sql += i == 0 ? "?" : ", ?";
      claimed.mails.push_back(std::move(*mail));
    }
    sql += ")";
    if (!store.sqlExec(sql, params)) return TransactionEnd::failed;
    if (!transaction.commit()) return TransactionEnd::failed;
    return TransactionEnd::done;
  });
  // Mails may already be in the list when a later step fails; they are dropped because their claim
  // was not confirmed.
  if (end != TransactionEnd::done) return {true, {}};
  return claimed;
}

}  // namespace

// Without skipped locks, the claim is written first and the rows are read back by its name. The
// name must therefore be new for each call: mails still held under a reused one would be returned
// again.
ClaimedMails claimMails(Store& store, const std::string& claim, std::int64_t leaseSeconds,
                        int batch) {
  if (store.skipsLocked()) return claimSkippingLocked(store, claim, leaseSeconds, batch);
  // SQLite has one writer at a time anyway; an older MariaDB takes the rows in one statement.
  const std::string sql = withNow(
      store, store.backend() == Backend::mariadb
                 ? "UPDATE outbox SET claim = ?, claimed_at = $now, due_at = $now + ?, "
                   "attempts = attempts + 1 WHERE due_at <= $now AND (claim IS NULL OR "
                   "claimed_at <= $now - ?) ORDER BY due_at, id LIMIT ?"
                 : "UPDATE outbox SET claim = ?, claimed_at = $now, due_at = $now + ?, "
                   "attempts = attempts + 1 WHERE id IN (SELECT id FROM outbox WHERE due_at <= "
                   "$now AND (claim IS NULL OR claimed_at <= $now - ?) ORDER BY due_at, id "
                   "LIMIT ?)");
  // The lease is passed twice: once to set the new due time, once to judge the age of an existing
  // claim.
  auto changed = store.execRetrying(
      sql, {claim, leaseSeconds, leaseSeconds, static_cast<std::int64_t>(batch)});
  if (!changed) return {true, {}};
  ClaimedMails claimed;
  if (*changed == 0) return claimed;
  auto rows = store.query(
      "SELECT id, recipient, subject, html, attempts FROM outbox WHERE claim = ? "
      "ORDER BY id",
      {claim});
  // The rows are claimed by now, so after a failed read they wait until their lease runs out and
  // are then due again. Attempts read here already include this claim.
  if (!rows) return {true, {}};
  for (const Row& row : *rows) {
    auto mail = toMail(row);
    if (!mail) return {true, {}};
    claimed.mails.push_back(std::move(*mail));
  }
  return claimed;
}

// Takes a batch of one, and keeps a failed claim apart from having nothing due.
ClaimedMail claimMail(Store& store, const std::string& claim, std::int64_t leaseSeconds) {
  ClaimedMails claimed = claimMails(store, claim, leaseSeconds, 1);
  if (claimed.failed) return {true, std::nullopt};
  if (claimed.mails.empty()) return {};
  return {false, std::move(claimed.mails.front())};
}

// True means the claim still holds, false that it was lost, and no value that the database could
// not tell. The lease restarts from now: a 60-second lease taken at second 0 and renewed at second
// 40 ends at 100, not 120.
std::optional<bool> renewLease(Store& store, std::int64_t id, const std::string& claim,
                               std::int64_t leaseSeconds) {
  auto renewed = store.execRetrying(
      withNow(store,
              "UPDATE outbox SET claimed_at = $now, due_at = $now + ? WHERE id = ? AND claim = ?"),
      {leaseSeconds, id, claim});
  if (!renewed) return std::nullopt;
  if (*renewed == 1) return true;
  // MariaDB counts changed rows, not matched ones: a renewal within the claim's own second
  // changes nothing, and says so, though the claim still holds.
  auto held = store.query("SELECT id FROM outbox WHERE id = ? AND claim = ?", {id, claim});
  if (!held) return std::nullopt;
  return !held->empty();
}

// False means that no row was held under this claim any more, for instance because another sender
// took the mail over.
std::optional<bool> forgetMail(Store& store, std::int64_t id, const std::string& claim) {
  auto removed = store.execRetrying("DELETE FROM outbox WHERE id = ? AND claim = ?", {id, claim});
  if (!removed) return std::nullopt;
  return *removed == 1;
}

// The attempt stays counted. Clearing the claim matters as much as the new due time, since a claim
// name left behind would add the age condition to the next claiming. True only says that the
// statement ran, even if no row matched.
bool postponeMail(Store& store, std::int64_t id, const std::string& claim,
                  std::int64_t delaySeconds) {
  return store
      .execRetrying(withNow(store,
                            "UPDATE outbox SET claim = NULL, claimed_at = NULL, due_at = $now + ? "
                            "WHERE id = ? AND claim = ?"),
                    {delaySeconds, id, claim})
      .has_value();
}

// Gives back the attempt that claiming counted: 2 became 3 on the claim and is 2 again here. The
// mail is due at once.
bool releaseMail(Store& store, std::int64_t id, const std::string& claim) {
  return store
      .execRetrying(withNow(store,
                            "UPDATE outbox SET claim = NULL, claimed_at = NULL, due_at = $now, "
                            "attempts = attempts - 1 WHERE id = ? AND claim = ?"),
                    {id, claim})
      .has_value();
}

// Uses the same condition as claiming, so the lease should be the one given to claimMails. Rows
// locked by another sender's open transaction can still be counted.
std::optional<std::int64_t> claimableMails(Store& store, std::int64_t leaseSeconds) {
  return count(store.query(withNow(store,
                                   "SELECT COUNT(*) AS n FROM outbox WHERE due_at <= $now AND "
                                   "(claim IS NULL OR claimed_at <= $now - ?)"),
                           {leaseSeconds}));
}

}  // namespace velmo::service
