// Where no file monitor can be had (no GIO, a folder Windows cannot watch): a look at the list's
// size and modification time every two seconds, from a thread of its own.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "services/series_monitor.h"

namespace velmo::host {
namespace {

namespace fs = std::filesystem;
constexpr auto kLookEvery = std::chrono::seconds(2);

struct Seen {
  bool exists = false;
  std::uintmax_t size = 0;
  fs::file_time_type time{};
  bool operator==(const Seen&) const = default;
};

Seen look(const fs::path& file) {
  std::error_code ec;
  Seen seen;
  seen.size = fs::file_size(file, ec);
  if (ec) return Seen{};
  seen.time = fs::last_write_time(file, ec);
  seen.exists = !ec;
  return seen;
}

class PollingSeriesMonitor final : public SeriesMonitor {
 public:
  PollingSeriesMonitor(fs::path file, std::function<void()> changed,
                       std::function<void(std::function<void()>)> toMainThread)
      : file_(std::move(file)),
        changed_(std::move(changed)),
        toMainThread_(std::move(toMainThread)),
        // The first look is taken before this returns: a change made right after the monitor
        // exists is then a change, not the starting point.
        last_(look(file_)),
        thread_([this] { run(); }) {}
  ~PollingSeriesMonitor() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  PollingSeriesMonitor(const PollingSeriesMonitor&) = delete;
  PollingSeriesMonitor& operator=(const PollingSeriesMonitor&) = delete;

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kLookEvery, [this] { return ending_; })) {
      const Seen now = look(file_);
      if (now == last_) continue;
      last_ = now;
      toMainThread_(changed_);
    }
  }

  fs::path file_;
  std::function<void()> changed_;
  std::function<void(std::function<void()>)> toMainThread_;
  Seen last_;  // the monitor's thread's own after construction
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SeriesMonitor> pollSeriesFile(
    const fs::path& file, std::function<void()> changed,
    std::function<void(std::function<void()>)> toMainThread) {
  return std::make_unique<PollingSeriesMonitor>(file, std::move(changed), std::move(toMainThread));
}

#ifdef VELMO_SERIES_MONITOR_POLLING_ONLY
std::unique_ptr<SeriesMonitor> monitorSeriesFile(
    const fs::path& file, std::function<void()> changed,
    std::function<void(std::function<void()>)> toMainThread) {
  return pollSeriesFile(file, std::move(changed), std::move(toMainThread));
}
#endif

}  // namespace velmo::host
