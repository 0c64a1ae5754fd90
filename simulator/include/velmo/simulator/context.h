#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "velmo/simulator/guide.h"
#include "velmo/simulator/record_store.h"
#include "velmo/simulator/settings.h"
#include "velmo/simulator/sim_clock.h"

namespace velmo::simulator {

struct Profile {
  std::string id;
  std::string username;
  std::string avatarColor;
};

// Everything the four services share. Built once by the Simulator before any listener runs;
// the addresses are final before the first request.
struct Context {
  explicit Context(Settings s);

  Settings settings;
  SimClock clock;
  Guide guide;
  RecordStore store;

  std::string accessToken;
  std::vector<Profile> profiles;

  std::string operatorBase;  // what the proxy accepts and the clients use
  std::string portalBase;    // pictures and portal pages
  std::string upstreamBase;  // where the proxy really connects (the operator listener)

  // Rights tokens handed out, oldest first; a bounded memory is enough for a recording run.
  bool issueRightsToken(std::string& token);
  bool isRightsToken(const std::string& token) const;

  const Profile* findProfile(const std::string& id) const;

  // Fault injection: one deterministic draw in [0, 1) per request, from the seed.
  double nextDraw();

  // Wakes every request held by a fault, so that the listeners can stop.
  void beginStop();
  bool waitForStop(int milliseconds);  // true when stopping

 private:
  mutable std::mutex rightsMutex_;
  std::deque<std::string> rightsOrder_;
  std::set<std::string> rights_;
  std::atomic<std::uint64_t> draws_{0};
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

}  // namespace velmo::simulator
