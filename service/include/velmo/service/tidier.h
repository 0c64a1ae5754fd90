// Forgets, in the background of every serving instance, what no longer counts: abuse counters
// whose windows have all closed and codes that have expired. Small statements at a steady pace,
// so the tables never grow to a size whose purge would be one huge transaction (on Galera a
// write set over its limit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "velmo/service/store_pool.h"

namespace velmo::service {

class Tidier {
 public:
  // Tidies once at start, then every `every`; failures go to `log` (one line each).
  Tidier(StorePool& pool, std::chrono::milliseconds every,
         std::function<void(const std::string&)> log);
  ~Tidier();  // stops and waits for a tidying under way
  Tidier(const Tidier&) = delete;
  Tidier& operator=(const Tidier&) = delete;

  // One pass; false when the store failed.
  static bool tidy(Store& store);

 private:
  void run();

  StorePool& pool_;
  std::chrono::milliseconds every_;
  std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmo::service
