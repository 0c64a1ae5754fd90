/*
 * Holds the state the listeners share and the small operations on it. The constructor derives the
 * access token and profiles from the seed, so equal settings give equal values, while rights
 * tokens come from std::random_device and differ between runs. Three independent mechanisms serve
 * concurrent callers: a mutex over the token set and its queue, an atomic counter for fault draws,
 * and a mutex with a condition variable for stopping.
 */
#include "velmo/simulator/context.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <random>

namespace velmo::simulator {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

constexpr std::size_t kRightsKept = 4096;

}  // namespace

// Members initialise in declaration order: clock and guide read the `settings` member because `s`
// has been moved from, and store comes after the guide it refers to.
Context::Context(Settings s)
    : settings(std::move(s)),
      clock(settings.fixedNow, settings.shiftSeconds),
      guide(settings.seed),
      store(guide, static_cast<std::int64_t>(settings.quotaHours) * 3600) {
  // The access token is derived from the seed, so a page that kept its login for the day
  // stays logged in across restarts of the simulator. It guards nothing real.
  accessToken = "sim." + hex(mix(settings.seed ^ 0x746f6b656eULL)) + hex(mix(settings.seed + 7));
  static constexpr std::array<const char*, 6> kNames = {"Marguerite", "Léon",  "Inès",
                                                        "Hugo",       "Chloé", "Noah"};
  static constexpr std::array<const char*, 6> kColors = {"#e4572e", "#29335c", "#f3a712",
                                                         "#669bbc", "#a8c686", "#8e5572"};
  // The count must not exceed 6, the size of both tables.
  for (int i = 0; i < settings.profiles; ++i) {
    const auto n = static_cast<std::size_t>(i);
    // Identifiers are digits written as text, distinct within the household.
    const std::uint64_t id = 410000 + mix(settings.seed) % 500000 + n * 17;
    profiles.push_back(Profile{std::to_string(id), kNames[n], kColors[n]});
  }
}

bool Context::issueRightsToken(std::string& token) {
  std::random_device rd;
  token = hex((static_cast<std::uint64_t>(rd()) << 32) ^ rd()) +
          hex((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  std::lock_guard lock(rightsMutex_);
  rights_.insert(token);
  rightsOrder_.push_back(token);
  // The set answers lookups and the queue remembers age; both change under one lock so they hold
  // the same tokens.
  if (rightsOrder_.size() > kRightsKept) {
    rights_.erase(rightsOrder_.front());
    rightsOrder_.pop_front();
  }
  return true;
}

bool Context::isRightsToken(const std::string& token) const {
  std::lock_guard lock(rightsMutex_);
  return rights_.count(token) != 0;
}

const Profile* Context::findProfile(const std::string& id) const {
  for (const auto& p : profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

double Context::nextDraw() {
  const std::uint64_t n = draws_.fetch_add(1);
  // Dropping 11 bits leaves 53, which a double holds exactly, so the result stays below 1.
  return static_cast<double>(mix(settings.seed * 0x51ed27ULL + n) >> 11) * 0x1.0p-53;
}

void Context::beginStop() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

bool Context::waitForStop(int milliseconds) {
  std::unique_lock lock(stopMutex_);
  // The predicate returns at once if stopping has already begun, and ignores spurious wakeups.
  return stopCv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [this] { return stopping_; });
}

}  // namespace velmo::simulator
