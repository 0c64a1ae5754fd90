#include "runtime/runtime.h"

#include <cmath>
#include <exception>

namespace velmo::core {
namespace {

std::string describe(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exception of unknown type";
  }
}

}  // namespace

Runtime::~Runtime() {
  // Suspended coroutines hold pointers into their owners: destroy them first.
  pendingHttp_.clear();
  pendingTimers_.clear();
  scheduler_.destroyAll();
}

void Runtime::entry(const std::function<void()>& body, const std::function<void()>& settle) {
  ++depth_;
  try {
    body();
  } catch (...) {
    // A fault in one event must not take the page down; the state stays as far as it got.
    reportFault("event", describe(std::current_exception()));
  }
  if (depth_ == 1) {
    try {
      scheduler_.drain();
      settle();
    } catch (...) {
      reportFault("flush", describe(std::current_exception()));
    }
    for (const auto& fault : scheduler_.takeFaults()) reportFault("sequence", fault);
  }
  --depth_;
}

void Runtime::reportFault(std::string_view where, std::string_view what) {
  std::string line = "velmo core fault (" + std::string(where) + "): " + std::string(what);
  try {
    ports_.consoleLine(line);
  } catch (...) {
    // The glue still gets the fault below.
  }
  if (!faults_.empty()) faults_ += '\n';
  faults_ += line;
}

std::string Runtime::takeFaults() { return std::exchange(faults_, {}); }

std::uint32_t Runtime::startTimer(double ms) {
  std::uint32_t id = nextId_++;
  ports_.startTimer(id, ms > 0 && std::isfinite(ms) ? ms : 0);
  return id;
}

// Hands an answer to the coroutine awaiting request `id`, once: a second answer for the same
// id, an answer after the time-out, or one for a request nobody awaits is dropped.
void Runtime::deliverHttp(std::uint32_t id, const std::function<void(HttpResult&)>& fill) {
  auto it = pendingHttp_.find(id);
  if (it == pendingHttp_.end()) return;
  PendingHttp pending = it->second;
  pendingHttp_.erase(it);
  if (pending.timeoutTimer) timeouts_.erase(pending.timeoutTimer);
  if (!pending.handle) return;
  fill(*pending.result);
  scheduler_.schedule(pending.handle);
}

void Runtime::httpCompleted(std::uint32_t id, int status, std::string_view body) {
  deliverHttp(id, [&](HttpResult& result) {
    result.delivered = true;
    result.status = status;
    result.body = std::string(body);
  });
}

void Runtime::httpFailed(std::uint32_t id, std::string_view reason) {
  deliverHttp(id, [&](HttpResult& result) {
    result.delivered = false;
    result.failure = std::string(reason);
  });
}

void Runtime::timerFired(std::uint32_t id) {
  if (auto guard = timeouts_.find(id); guard != timeouts_.end()) {
    const std::uint32_t request = guard->second;
    timeouts_.erase(guard);
    httpFailed(request, "no answer within " +
                            std::to_string(static_cast<long long>(requestTimeoutMs_)) + " ms");
    return;
  }
  auto it = pendingTimers_.find(id);
  if (it == pendingTimers_.end()) return;
  auto handle = it->second;
  pendingTimers_.erase(it);
  scheduler_.schedule(handle);
}

void Runtime::HttpAwaiter::await_suspend(coro::coroutine_handle<> handle) {
  Runtime& rt = runtime_;
  std::uint32_t id = rt.nextId_++;
  PendingHttp pending{handle, &result_, 0};
  if (rt.requestTimeoutMs_ > 0) {
    pending.timeoutTimer = rt.startTimer(rt.requestTimeoutMs_);
    rt.timeouts_[pending.timeoutTimer] = id;
  }
  rt.pendingHttp_[id] = pending;
  rt.ports_.httpRequest(id, request_);
}

void Runtime::DelayAwaiter::await_suspend(coro::coroutine_handle<> handle) {
  std::uint32_t id = runtime_.startTimer(ms_);
  runtime_.pendingTimers_[id] = handle;
}

void Runtime::sendAndForget(const HttpRequest& request) {
  std::uint32_t id = nextId_++;
  pendingHttp_[id] = PendingHttp{};
  ports_.httpRequest(id, request);
}

}  // namespace velmo::core
