#include "velmo/service/outbox.h"

namespace velmo::service {
namespace {

// The database's clock, which every instance shares, in seconds.
const char* nowSql(const Store& store) {
  return store.backend() == Backend::mariadb ? "UNIX_TIMESTAMP()"
                                             : "CAST(strftime('%s', 'now') AS INTEGER)";
}

std::string withNow(const Store& store, std::string sql) {
  for (auto at = sql.find("$now"); at != std::string::npos; at = sql.find("$now", at)) {
    sql.replace(at, 4, nowSql(store));
  }
  return sql;
}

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
  return stored && *stored == 1;
}

Queued queueMail(Store& store, const mail::Message& message, std::int64_t capacity) {
  auto waiting = countMails(store);
  if (!waiting) return Queued::failed;
  if (*waiting >= capacity) return Queued::full;
  return storeMail(store, message) ? Queued::stored : Queued::failed;
}

ClaimedMail claimMail(Store& store, const std::string& claim, std::int64_t leaseSeconds) {
  const std::string sql =
      store.backend() == Backend::mariadb
          ? withNow(store,
                    "UPDATE outbox SET claim = ?, claimed_at = $now, attempts = attempts + 1 "
                    "WHERE due_at <= $now AND (claim IS NULL OR claimed_at < $now - ?) "
                    "ORDER BY id LIMIT 1")
          : withNow(store,
                    "UPDATE outbox SET claim = ?1, claimed_at = $now, attempts = attempts + 1 "
                    "WHERE id = (SELECT id FROM outbox WHERE due_at <= $now AND "
                    "(claim IS NULL OR claimed_at < $now - ?2) ORDER BY id LIMIT 1)");
  auto claimed = store.execRetrying(sql, {claim, leaseSeconds});
  if (!claimed) return {true, std::nullopt};
  if (*claimed == 0) return {};
  auto rows = store.query(
      "SELECT id, recipient, subject, html, attempts FROM outbox WHERE claim = ?", {claim});
  if (!rows) return {true, std::nullopt};
  if (rows->empty()) return {};  // taken over in between by a sender that judged ours stale
  const Row& row = rows->front();
  OutboxMail mail;
  try {
    mail.id = std::stoll(row.text("id"));
    mail.attempts = std::stoi(row.text("attempts"));
  } catch (const std::exception&) {
    return {true, std::nullopt};
  }
  mail.message = {row.text("recipient"), row.text("subject"), row.text("html")};
  return {false, std::move(mail)};
}

std::optional<bool> forgetMail(Store& store, std::int64_t id, const std::string& claim) {
  auto removed = store.execRetrying("DELETE FROM outbox WHERE id = ? AND claim = ?", {id, claim});
  if (!removed) return std::nullopt;
  return *removed == 1;
}

bool postponeMail(Store& store, std::int64_t id, const std::string& claim,
                  std::int64_t delaySeconds) {
  return store
      .execRetrying(withNow(store,
                            "UPDATE outbox SET claim = NULL, claimed_at = NULL, due_at = $now + ? "
                            "WHERE id = ? AND claim = ?"),
                    {delaySeconds, id, claim})
      .has_value();
}

std::optional<std::int64_t> claimableMails(Store& store, std::int64_t leaseSeconds) {
  return count(store.query(withNow(store,
                                   "SELECT COUNT(*) AS n FROM outbox WHERE due_at <= $now AND "
                                   "(claim IS NULL OR claimed_at < $now - ?)"),
                           {leaseSeconds}));
}

}  // namespace velmo::service
