#pragma once

#include <cstdint>

#include "velmo/time/paris.h"

namespace velmo::series::test {

// Seconds of a Paris wall-clock reading.
inline std::int64_t paris(int y, int mo, int d, int h, int mi) {
  return velmo::time::toTimestamp(
      velmo::time::parisInstant(velmo::time::CivilDateTime{y, mo, d, h, mi, 0, 0, 0}));
}

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 3600;

}  // namespace velmo::series::test
