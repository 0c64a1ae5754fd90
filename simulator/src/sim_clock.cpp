/*
 * Gives Unix seconds: the fixed moment untouched by the shift, or else the system clock plus
 * shift_.
 */
#include "velmo/simulator/sim_clock.h"

#include <chrono>

namespace velmo::simulator {

std::int64_t SimClock::now() const {
  if (hasFixed_) return fixed_;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count() + shift_;
}

}  // namespace velmo::simulator
