// The core's small runtime: the coroutine scheduler, the requests and timers in flight, the
// entry discipline (no coroutine resumed from inside another, no exception escaping an event)
// and the flush that runs the watchers and then publishes the snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmo/core/coro.h"
#include "velmo/core/ports.h"

namespace velmo::core {

// What an HTTP request came back with.
struct HttpResult {
  bool delivered = false;  // false: no answer at all (network failure or time-out)
  int status = 0;
  std::string body;
  std::string failure;  // the reason given with a network failure
};

class Runtime {
 public:
  explicit Runtime(Ports& ports) : ports_(ports) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Ports& ports() { return ports_; }
  coro::Scheduler& scheduler() { return scheduler_; }

  // Runs one event. `settle` (watchers, snapshot) runs once, after the outermost event: a port
  // that calls back into the app only queues work.
  void entry(const std::function<void()>& body, const std::function<void()>& settle);

  // Requests not answered within this many milliseconds fail as unanswered (0: never).
  void setRequestTimeout(double ms) { requestTimeoutMs_ = ms; }

  // Outcomes coming back from the ports.
  void httpCompleted(std::uint32_t id, int status, std::string_view body);
  void httpFailed(std::uint32_t id, std::string_view reason);
  void timerFired(std::uint32_t id);

  // A fault caught at an event's edge: one console line, and kept for the glue to show.
  void reportFault(std::string_view where, std::string_view what);
  // The faults reported since the last call, joined by new lines.
  std::string takeFaults();

  class HttpAwaiter {
   public:
    HttpAwaiter(Runtime& runtime, HttpRequest request)
        : runtime_(runtime), request_(std::move(request)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(coro::coroutine_handle<> handle);
    HttpResult await_resume() { return std::move(result_); }

   private:
    Runtime& runtime_;
    HttpRequest request_;
    HttpResult result_;
  };
  class DelayAwaiter {
   public:
    DelayAwaiter(Runtime& runtime, double ms) : runtime_(runtime), ms_(ms) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(coro::coroutine_handle<> handle);
    void await_resume() noexcept {}

   private:
    Runtime& runtime_;
    double ms_;
  };

  HttpAwaiter http(HttpRequest request) { return HttpAwaiter(*this, std::move(request)); }
  // Completes after that many milliseconds; never fails.
  DelayAwaiter delay(double ms) { return DelayAwaiter(*this, ms); }
  // Sends a request whose answer nobody reads.
  void sendAndForget(const HttpRequest& request);

  void scrollTo(std::string refName) { pendingScrolls_.push_back(std::move(refName)); }
  std::vector<std::string> takeScrolls() { return std::exchange(pendingScrolls_, {}); }

 private:
  struct PendingHttp {
    coro::coroutine_handle<> handle;  // null for requests nobody awaits
    HttpResult* result = nullptr;
    std::uint32_t timeoutTimer = 0;
  };
  void deliverHttp(std::uint32_t id, const std::function<void(HttpResult&)>& fill);
  std::uint32_t startTimer(double ms);

  Ports& ports_;
  coro::Scheduler scheduler_;
  int depth_ = 0;
  std::uint32_t nextId_ = 1;
  double requestTimeoutMs_ = 0;
  std::unordered_map<std::uint32_t, PendingHttp> pendingHttp_;
  std::unordered_map<std::uint32_t, coro::coroutine_handle<>> pendingTimers_;
  // Time-out timer -> the request it guards.
  std::unordered_map<std::uint32_t, std::uint32_t> timeouts_;
  std::vector<std::string> pendingScrolls_;
  std::string faults_;
};

}  // namespace velmo::core
