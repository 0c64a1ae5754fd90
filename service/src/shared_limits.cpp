#include "velmo/service/shared_limits.h"

#include <openssl/evp.h>

#include <limits>

namespace velmo::service {
namespace {

// The database's clock, the one every instance shares, plus a test's shift.
const char* nowSql(const Store& store) {
  return store.backend() == Backend::mariadb ? "(UNIX_TIMESTAMP() + ?)"
                                             : "(CAST(strftime('%s', 'now') AS INTEGER) + ?)";
}

std::string withNow(const Store& store, std::string sql) {
  for (auto at = sql.find("$now"); at != std::string::npos; at = sql.find("$now", at)) {
    sql.replace(at, 4, nowSql(store));
  }
  return sql;
}

std::optional<std::int64_t> upsert(Store& store, const LimitRule& rule, const std::string& key,
                                   std::int64_t shift, std::int64_t cap) {
  const std::string bucket = limitBucket(rule.kind, key);
  const std::int64_t window = rule.window.count();
  if (store.backend() == Backend::mariadb) {
    // Assignments run left to right: `hits` still sees the old window. Changed rows: 1 for a
    // new row, 2 for a counted event, 0 when the window was full.
    return store.execRetrying(
        withNow(store,
                "INSERT INTO limits (bucket, window_start, hits) VALUES (?, $now, 1) "
                "ON DUPLICATE KEY UPDATE "
                "hits = IF(window_start <= VALUES(window_start) - ?, 1, "
                "IF(hits < ?, hits + 1, hits)), "
                "window_start = IF(window_start <= VALUES(window_start) - ?, "
                "VALUES(window_start), window_start)"),
        {bucket, shift, window, cap, window});
  }
  return store.execRetrying(
      withNow(store,
              "INSERT INTO limits (bucket, window_start, hits) VALUES (?, $now, 1) "
              "ON CONFLICT (bucket) DO UPDATE SET "
              "hits = CASE WHEN window_start <= excluded.window_start - ? THEN 1 "
              "ELSE hits + 1 END, "
              "window_start = CASE WHEN window_start <= excluded.window_start - ? "
              "THEN excluded.window_start ELSE window_start END "
              "WHERE window_start <= excluded.window_start - ? OR hits < ?"),
      {bucket, shift, window, window, window, cap});
}

}  // namespace

std::string limitBucket(std::string_view kind, std::string_view key) {
  std::string input(kind);
  input += '\n';
  input += key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Take takeLimit(Store& store, const LimitRule& rule, const std::string& key, std::int64_t shift) {
  auto changed = upsert(store, rule, key, shift, rule.count);
  if (!changed) return Take::failed;
  return *changed > 0 ? Take::taken : Take::full;
}

Take takeAll(Store& store, std::span<const LimitTake> takes, std::int64_t shift) {
  for (std::size_t i = 0; i < takes.size(); ++i) {
    const Take taken = takeLimit(store, *takes[i].rule, takes[i].key, shift);
    if (taken == Take::taken) continue;
    // What the refused act took from the earlier budgets goes back: a refusal costs nothing.
    // Inside a transaction the refusal rolls it back, which gives them back; a statement
    // doing it could only run on its own, were the database to have ended the transaction.
    if (!store.inTransaction) {
      for (std::size_t j = 0; j < i; ++j) returnLimit(store, *takes[j].rule, takes[j].key);
    }
    return taken;
  }
  return Take::taken;
}

bool countLimit(Store& store, const LimitRule& rule, const std::string& key, std::int64_t shift) {
  return upsert(store, rule, key, shift, std::numeric_limits<std::int32_t>::max()).has_value();
}

std::optional<bool> limitAllows(Store& store, const LimitRule& rule, const std::string& key,
                                std::int64_t shift) {
  auto rows = store.query(withNow(store,
                                  "SELECT COUNT(*) AS n FROM limits WHERE bucket = ? AND "
                                  "window_start > $now - ? AND hits >= ?"),
                          {limitBucket(rule.kind, key), shift, rule.window.count(),
                           static_cast<std::int64_t>(rule.count)});
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front().text("n") == "0";
}

std::optional<std::vector<bool>> limitsReached(Store& store, std::span<const LimitTake> takes,
                                               std::int64_t shift) {
  std::vector<bool> reached(takes.size(), false);
  if (takes.empty()) return reached;
  // The text depends only on the number of takes: the prepared statement is reused.
  std::string sql = "SELECT bucket FROM limits WHERE ";
  Params params;
  std::vector<std::string> buckets;
  for (std::size_t i = 0; i < takes.size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += "(bucket = ? AND window_start > $now - ? AND hits >= ?)";
    buckets.push_back(limitBucket(takes[i].rule->kind, takes[i].key));
    params.emplace_back(buckets.back());
    params.emplace_back(shift);
    params.emplace_back(static_cast<std::int64_t>(takes[i].rule->window.count()));
    params.emplace_back(static_cast<std::int64_t>(takes[i].rule->count));
  }
  auto rows = store.query(withNow(store, sql), params);
  if (!rows) return std::nullopt;
  for (const Row& row : *rows) {
    const std::string bucket = row.text("bucket");
    for (std::size_t i = 0; i < takes.size(); ++i) {
      if (buckets[i] == bucket) reached[i] = true;
    }
  }
  return reached;
}

bool returnLimit(Store& store, const LimitRule& rule, const std::string& key) {
  return store
      .execRetrying("UPDATE limits SET hits = hits - 1 WHERE bucket = ? AND hits > 0",
                    {limitBucket(rule.kind, key)})
      .has_value();
}

std::optional<std::int64_t> purgeLimits(Store& store, std::int64_t olderThan, int batch) {
  // Small statements: each is a short transaction (on Galera one small write set), and the
  // requests' upserts never wait long behind it.
  const char* sql =
      store.backend() == Backend::mariadb
          ? "DELETE FROM limits WHERE window_start < UNIX_TIMESTAMP() - ? LIMIT ?"
          : "DELETE FROM limits WHERE bucket IN (SELECT bucket FROM limits WHERE window_start < "
            "CAST(strftime('%s', 'now') AS INTEGER) - ? LIMIT ?)";
  std::int64_t removed = 0;
  while (true) {
    auto changed = store.execRetrying(sql, {olderThan, static_cast<std::int64_t>(batch)});
    if (!changed) return std::nullopt;
    removed += *changed;
    if (*changed < batch) return removed;
  }
}

}  // namespace velmo::service
