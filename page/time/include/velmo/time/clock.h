#pragma once

#include "velmo/time/instant.h"

namespace velmo::time {

// Where "now" comes from. The library itself never reads the system clock; callers pass an
// instant or a Clock, so every rule about today and the night can be tested at any moment.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// A clock that stays where it is put.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Instant at) : at_(at) {}
  Instant now() const override { return at_; }
  void set(Instant at) { at_ = at; }
  void advance(Instant by) { at_ += by; }

 private:
  Instant at_;
};

}  // namespace velmo::time
