#pragma once

#include <cstdint>

namespace velmo::time {

// A point in time: milliseconds since 1970-01-01T00:00:00Z.
using Instant = std::int64_t;

// The operator's whole seconds since the same epoch (`start`, `end`, `unixTime`).
using Timestamp = std::int64_t;

// Floor division, so that instants before the epoch land on the right second.
constexpr Timestamp toTimestamp(Instant instant) {
  return instant >= 0 ? instant / 1000 : -((-instant + 999) / 1000);
}
constexpr Instant toInstant(Timestamp timestamp) { return timestamp * 1000; }

}  // namespace velmo::time
