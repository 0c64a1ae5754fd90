#pragma once
// Runs a task every `interval` on a thread of its own until destroyed: the host's sweeps of
// abandoned requests, which must not wait for the page's next request to happen. The task
// itself only hands work to the main thread (through the engine's dispatch).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmo::host {

class PeriodicTask {
 public:
  /// Without a thread to be had, nothing runs and `running()` is false.
  PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task);
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;
  ~PeriodicTask();

  bool running() const { return thread_.joinable(); }

 private:
  void loop(std::chrono::milliseconds interval);

  std::function<void()> task_;
  std::mutex lock_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmo::host
