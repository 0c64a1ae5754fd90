// Ports for the core's fuzz targets and benchmark: requests and timers wait in queues that the
// driver answers or fires in its own order, storage is a map, and the clock moves only by hand.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmo/core/ports.h"

namespace velmo::core {

class QueuedPorts : public Ports {
 public:
  void httpRequest(std::uint32_t id, const HttpRequest& request) override {
    pending.push_back({id, request.url});
  }
  std::optional<std::string> storageGet(std::string_view key) override {
    auto it = storage.find(std::string(key));
    if (it == storage.end()) return std::nullopt;
    return it->second;
  }
  void storageSet(std::string_view key, std::string_view value) override {
    storage[std::string(key)] = std::string(value);
  }
  void storageRemove(std::string_view key) override { storage.erase(std::string(key)); }
  void startTimer(std::uint32_t id, double) override { timers.push_back(id); }
  double now() override { return clock; }
  void consoleLine(std::string_view) override {}
  std::string pageAddress() override { return address; }
  void replaceHistory(std::string_view) override {}
  void scrollIntoView(std::string_view) override {}
  bool insideHost() override { return host; }
  void publishCurrentApp() override {}
  void openUrl(std::string_view) override {}

  std::deque<std::pair<std::uint32_t, std::string>> pending;  // id and address
  std::map<std::string, std::string> storage;
  std::deque<std::uint32_t> timers;
  double clock = 1767603600000.0;  // 2026-01-05 10:00 Paris
  std::string address = "https://velmo.test/";
  bool host = false;
};

}  // namespace velmo::core
