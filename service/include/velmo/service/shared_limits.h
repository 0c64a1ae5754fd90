// Abuse counters kept in the database, so that every instance of the service and every restart
// sees the same figures. One row per counted key: its window opens with the first event and
// lasts `window`; a conditional upsert takes one unit only while the window holds fewer than
// `count`, so concurrent requests on any instance never pass the bound together.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/service/store.h"

namespace velmo::service {

struct LimitRule {
  std::string_view kind;  // part of the row's key: one rule never counts another's events
  int count;
  std::chrono::seconds window;
};

enum class Take { taken, full, failed };

// Windows open and close on the database's clock, which every instance shares; `shift` is added
// to it (0 in service; tests let an hour pass with it).

// One more event for `key` if it fits now.
Take takeLimit(Store& store, const LimitRule& rule, const std::string& key, std::int64_t shift);

struct LimitTake {
  const LimitRule* rule;
  std::string key;
};
// One more event in every budget, or in none: a budget that is full gives back what the earlier
// ones took, so a refused request never spends anyone's units (inside a transaction, by the
// rollback that its refusal leads to).
Take takeAll(Store& store, std::span<const LimitTake> takes, std::int64_t shift);
// Counts one event whether it fits or not; false when the store failed.
bool countLimit(Store& store, const LimitRule& rule, const std::string& key, std::int64_t shift);
// Whether one more event would fit; nullopt when the store failed.
std::optional<bool> limitAllows(Store& store, const LimitRule& rule, const std::string& key,
                                std::int64_t shift);
// For each take, whether its budget is already spent (one more event would not fit), read in
// one statement that writes nothing; nullopt when the store failed.
std::optional<std::vector<bool>> limitsReached(Store& store, std::span<const LimitTake> takes,
                                               std::int64_t shift);
// Gives back one event taken for `key` (an act that turned out not to count).
bool returnLimit(Store& store, const LimitRule& rule, const std::string& key);
// Removes, `batch` rows per statement, the rows whose window opened more than `olderThan`
// seconds ago by the database's clock; the number removed, nullopt on failure.
std::optional<std::int64_t> purgeLimits(Store& store, std::int64_t olderThan, int batch = 500);

// The row key: SHA-256 of the rule's kind and the key, 64 hexadecimal characters, so keys of
// any length cost the same.
std::string limitBucket(std::string_view kind, std::string_view key);

}  // namespace velmo::service
