#include "velmo/service/shared_limits.h"

#include <openssl/evp.h>

#include <limits>

namespace velmo::service {
namespace {

std::optional<std::int64_t> upsert(Store& store, const LimitRule& rule, const std::string& key,
                                   std::int64_t now, std::int64_t cap) {
  const std::int64_t opened = now - rule.window.count();
  const std::string bucket = limitBucket(rule.kind, key);
  if (store.backend() == Backend::mariadb) {
    // Assignments run left to right: `hits` still sees the old window. Changed rows: 1 for a
    // new row, 2 for a counted event, 0 when the window was full.
    return store.execRetrying(
        "INSERT INTO limits (bucket, window_start, hits) VALUES (?, ?, 1) ON DUPLICATE KEY UPDATE "
        "hits = IF(window_start <= ?, 1, IF(hits < ?, hits + 1, hits)), "
        "window_start = IF(window_start <= ?, VALUES(window_start), window_start)",
        {bucket, now, opened, cap, opened});
  }
  return store.execRetrying(
      "INSERT INTO limits (bucket, window_start, hits) VALUES (?1, ?2, 1) "
      "ON CONFLICT (bucket) DO UPDATE SET "
      "hits = CASE WHEN window_start <= ?3 THEN 1 ELSE hits + 1 END, "
      "window_start = CASE WHEN window_start <= ?3 THEN excluded.window_start ELSE window_start "
      "END WHERE window_start <= ?3 OR hits < ?4",
      {bucket, now, opened, cap});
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

Take takeLimit(Store& store, const LimitRule& rule, const std::string& key, std::int64_t now) {
  auto changed = upsert(store, rule, key, now, rule.count);
  if (!changed) return Take::failed;
  return *changed > 0 ? Take::taken : Take::full;
}

bool countLimit(Store& store, const LimitRule& rule, const std::string& key, std::int64_t now) {
  return upsert(store, rule, key, now, std::numeric_limits<std::int32_t>::max()).has_value();
}

std::optional<bool> limitAllows(Store& store, const LimitRule& rule, const std::string& key,
                                std::int64_t now) {
  auto rows = store.query("SELECT hits, window_start FROM limits WHERE bucket = ?",
                          {limitBucket(rule.kind, key)});
  if (!rows) return std::nullopt;
  if (rows->empty()) return true;
  try {
    const std::int64_t hits = std::stoll(rows->front().text("hits"));
    const std::int64_t opened = std::stoll(rows->front().text("window_start"));
    return opened <= now - rule.window.count() || hits < rule.count;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool returnLimit(Store& store, const LimitRule& rule, const std::string& key) {
  return store
      .execRetrying("UPDATE limits SET hits = hits - 1 WHERE bucket = ? AND hits > 0",
                    {limitBucket(rule.kind, key)})
      .has_value();
}

bool clearLimit(Store& store, const LimitRule& rule, const std::string& key) {
  return store.execRetrying("DELETE FROM limits WHERE bucket = ?", {limitBucket(rule.kind, key)})
      .has_value();
}

std::optional<std::int64_t> purgeLimits(Store& store, std::int64_t before) {
  return store.execRetrying("DELETE FROM limits WHERE window_start < ?", {before});
}

}  // namespace velmo::service
