// Bounds on how often one key (an e-mail address, a client address) may cause a costly or
// noisy act: a mailed code, a refused code, an error report. Kept in memory: counting costs no
// statement, and the counts only need to outlive an hour.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmo::service {

using LimitClock = std::chrono::steady_clock;

// At most `count` events per key within any span of `window` (a sliding window: no burst at a
// boundary doubles the figure).
class SlidingLimit {
 public:
  SlidingLimit(std::size_t count, std::chrono::seconds window, std::size_t maxKeys = 50000);

  // True when one more event fits for `key` now.
  bool allows(const std::string& key, LimitClock::time_point now);
  // Counts one event for `key`.
  void record(const std::string& key, LimitClock::time_point now);
  // allows() and record() as one step: concurrent requests never pass the bound together.
  bool tryTake(const std::string& key, LimitClock::time_point now);

  std::size_t count() const noexcept { return count_; }
  std::chrono::seconds window() const noexcept { return window_; }

 private:
  void forgetOld(std::deque<LimitClock::time_point>& events, LimitClock::time_point now) const;
  void prune(LimitClock::time_point now);
  bool allowsLocked(const std::string& key, LimitClock::time_point now);
  void recordLocked(const std::string& key, LimitClock::time_point now);

  const std::size_t count_;
  const std::chrono::seconds window_;
  const std::size_t maxKeys_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<LimitClock::time_point>> events_;
};

// The service's figures. A stranger may not make us mail one address more than ten times an
// hour, nor guess its code faster than ten tries an hour.
struct AbuseLimits {
  SlidingLimit codesPerAddress{10, std::chrono::hours(1)};
  SlidingLimit codesPerClient{30, std::chrono::hours(1)};
  SlidingLimit reportsPerClient{10, std::chrono::hours(1)};
  SlidingLimit reportMails{10, std::chrono::hours(1)};
};

// The key of a client address: IPv6 addresses are grouped by their /64, which one subscriber
// usually holds whole; anything unparsable is kept as given.
std::string clientKey(const std::string& address);

}  // namespace velmo::service
