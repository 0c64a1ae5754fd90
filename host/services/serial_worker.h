#pragma once
// One background thread that runs tasks one after another, in the order given: file work that
// must not hold the main thread (a lock wait, an fsync of megabytes) and must not overlap.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmo::host {

class SerialWorker {
 public:
  SerialWorker();
  /// Runs what was already handed over, then ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  /// Callable from any thread. A task that throws is dropped; the thread goes on.
  void post(std::function<void()> task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool ending_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace velmo::host
