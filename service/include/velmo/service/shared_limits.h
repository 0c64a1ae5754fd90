// Abuse counters kept in the database, so that every instance of the service and every restart
// sees the same figures. One row per counted key: its window opens with the first event and
// lasts `window`; a conditional upsert takes one unit only while the window holds fewer than
// `count`, so concurrent requests on any instance never pass the bound together.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmo/service/store.h"

namespace velmo::service {

struct LimitRule {
  std::string_view kind;  // part of the row's key: one rule never counts another's events
  int count;
  std::chrono::seconds window;
};

enum class Take { taken, full, failed };

// One more event for `key` if it fits now (`now` in seconds since the epoch).
Take takeLimit(Store& store, const LimitRule& rule, const std::string& key, std::int64_t now);
// Counts one event whether it fits or not; false when the store failed.
bool countLimit(Store& store, const LimitRule& rule, const std::string& key, std::int64_t now);
// Whether one more event would fit; nullopt when the store failed.
std::optional<bool> limitAllows(Store& store, const LimitRule& rule, const std::string& key,
                                std::int64_t now);
// Gives back one event taken for `key` (an act that turned out not to count).
bool returnLimit(Store& store, const LimitRule& rule, const std::string& key);
// Forgets the key's events (a new code opens a new budget of guesses).
bool clearLimit(Store& store, const LimitRule& rule, const std::string& key);
// Removes the rows whose window opened before `before`; the number removed, nullopt on failure.
std::optional<std::int64_t> purgeLimits(Store& store, std::int64_t before);

// The row key: SHA-256 of the rule's kind and the key, 64 hexadecimal characters, so keys of
// any length cost the same.
std::string limitBucket(std::string_view kind, std::string_view key);

}  // namespace velmo::service
