#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace velmo::simulator {

// The simulator's "now": the real clock, the real clock shifted, or a fixed instant. Browser
// tests fix it so the guide, the quota and the recordings' groups are the same on every run.
class SimClock {
 public:
  SimClock(std::optional<std::int64_t> fixed, std::int64_t shiftSeconds)
      : fixed_(fixed.value_or(0)), hasFixed_(fixed.has_value()), shift_(shiftSeconds) {}

  // Seconds since the epoch.
  std::int64_t now() const;

  void setFixed(std::int64_t seconds) {
    fixed_ = seconds;
    hasFixed_ = true;
  }

 private:
  std::atomic<std::int64_t> fixed_;
  std::atomic<bool> hasFixed_;
  std::int64_t shift_;
};

}  // namespace velmo::simulator
