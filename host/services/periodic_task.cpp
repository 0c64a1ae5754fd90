#include "services/periodic_task.h"

#include <system_error>

namespace velmo::host {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task)
    : task_(std::move(task)) {
  try {
    thread_ = std::thread([this, interval] { loop(interval); });
  } catch (const std::system_error&) {
    // No thread: the sweeps still run when the page makes a request.
  }
}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PeriodicTask::loop(std::chrono::milliseconds interval) {
  std::unique_lock guard(lock_);
  while (!stopping_.wait_for(guard, interval, [this] { return stop_; })) {
    guard.unlock();
    try {
      task_();
    } catch (...) {
      // A failed sweep is tried again at the next tick; nothing may end the thread.
    }
    guard.lock();
  }
}

}  // namespace velmo::host
