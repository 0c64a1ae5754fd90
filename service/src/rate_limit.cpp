#include "velmo/service/rate_limit.h"

#include <arpa/inet.h>

#include <array>

namespace velmo::service {

SlidingLimit::SlidingLimit(std::size_t count, std::chrono::seconds window, std::size_t maxKeys)
    : count_(count), window_(window), maxKeys_(maxKeys) {}

void SlidingLimit::forgetOld(std::deque<LimitClock::time_point>& events,
                             LimitClock::time_point now) const {
  while (!events.empty() && now - events.front() >= window_) events.pop_front();
}

void SlidingLimit::prune(LimitClock::time_point now) {
  for (auto it = events_.begin(); it != events_.end();) {
    forgetOld(it->second, now);
    it = it->second.empty() ? events_.erase(it) : std::next(it);
  }
}

bool SlidingLimit::allows(const std::string& key, LimitClock::time_point now) {
  std::lock_guard lock(mutex_);
  return allowsLocked(key, now);
}

bool SlidingLimit::tryTake(const std::string& key, LimitClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!allowsLocked(key, now)) return false;
  recordLocked(key, now);
  return true;
}

void SlidingLimit::record(const std::string& key, LimitClock::time_point now) {
  std::lock_guard lock(mutex_);
  recordLocked(key, now);
}

bool SlidingLimit::allowsLocked(const std::string& key, LimitClock::time_point now) {
  auto it = events_.find(key);
  if (it == events_.end()) {
    if (events_.size() < maxKeys_) return true;
    prune(now);
    // Still full: a flood from more keys than we can remember; a new key waits rather than
    // letting the flood through uncounted.
    return events_.size() < maxKeys_;
  }
  forgetOld(it->second, now);
  return it->second.size() < count_;
}

void SlidingLimit::recordLocked(const std::string& key, LimitClock::time_point now) {
  auto it = events_.find(key);
  if (it == events_.end()) {
    if (events_.size() >= maxKeys_) prune(now);
    if (events_.size() >= maxKeys_) return;
    it = events_.emplace(key, std::deque<LimitClock::time_point>{}).first;
  }
  forgetOld(it->second, now);
  it->second.push_back(now);
  while (it->second.size() > count_) it->second.pop_front();
}

std::string clientKey(const std::string& address) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return address;
  // An IPv4 client seen through an IPv6 socket is its IPv4 address.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, bytes.begin())) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    return text;
  }
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace velmo::service
