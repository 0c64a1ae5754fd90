// Coroutines for the core's asynchronous sequences, written as straight-line code.
//
// Two faults of the toolchains shape this file:
// - Emscripten 3.1.6's libc++ has no <coroutine>, only <experimental/coroutine>.
// - clang 14 targeting WebAssembly rejects symmetric transfer (an await_suspend returning a
//   handle needs the tail-call feature). So nothing here resumes a coroutine from inside another
//   one: every resumption goes through the Scheduler's ready queue, which the App's entry points
//   drain.
// And one of g++ 12: an aggregate temporary holding a std::string inside a co_await expression is
// freed wrongly, so the awaitables below have constructors and callers name their requests.
#pragma once

#if __has_include(<coroutine>)
#include <coroutine>
namespace velmo::core::coro {
using std::coroutine_handle;
using std::suspend_always;
}  // namespace velmo::core::coro
#else
// clang 14 warns at every co_return and co_await, not at the include, so the warning stays off
// for the rest of the translation unit (velmo_core also passes the flag on, see CMakeLists.txt).
#pragma clang diagnostic ignored "-Wdeprecated-experimental-coroutine"
#include <experimental/coroutine>
namespace velmo::core::coro {
using std::experimental::coroutine_handle;
using std::experimental::suspend_always;
}  // namespace velmo::core::coro
#endif

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmo::core::coro {

// Resumes coroutines one at a time, never one from inside another.
class Scheduler {
 public:
  Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler() { destroyAll(); }

  void schedule(coroutine_handle<> handle) { ready_.push_back(handle); }

  // A detached coroutine: started at the next drain, destroyed when it finishes.
  void adopt(coroutine_handle<> root) {
    roots_.insert(root.address());
    schedule(root);
  }

  // Resumes ready coroutines until none is left.
  void drain() {
    while (!ready_.empty()) {
      coroutine_handle<> handle = ready_.front();
      ready_.pop_front();
      handle.resume();
      if (handle.done() && roots_.erase(handle.address())) handle.destroy();
    }
  }

  bool idle() const { return ready_.empty(); }

  // An exception that left a coroutine: kept so the entry point can report it.
  void noteFault(std::exception_ptr fault) {
    try {
      std::rethrow_exception(std::move(fault));
    } catch (const std::exception& e) {
      faults_.emplace_back(e.what());
    } catch (...) {
      faults_.emplace_back("exception of unknown type");
    }
  }
  std::vector<std::string> takeFaults() { return std::exchange(faults_, {}); }

  // Destroys every detached coroutine still suspended (and with it the tasks it awaits).
  void destroyAll() {
    ready_.clear();
    auto roots = std::move(roots_);
    roots_.clear();
    for (void* address : roots) coroutine_handle<>::from_address(address).destroy();
  }

 private:
  std::deque<coroutine_handle<>> ready_;
  std::unordered_set<void*> roots_;
  std::vector<std::string> faults_;
};

// Coroutines of this file are member functions of an owner that has `scheduler()`; the promise
// finds the scheduler through the owner (the implicit object parameter comes first).
template <class Owner>
Scheduler& schedulerOf(Owner& owner) {
  return owner.scheduler();
}

// Fire and forget: runs at the next drain, on its own.
class Detached {
 public:
  struct promise_type {
    template <class Owner, class... Args>
    explicit promise_type(Owner& owner, Args&...) : scheduler(&schedulerOf(owner)) {}
    Detached get_return_object() {
      scheduler->adopt(coroutine_handle<promise_type>::from_promise(*this));
      return {};
    }
    suspend_always initial_suspend() noexcept { return {}; }
    suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { scheduler->noteFault(std::current_exception()); }
    Scheduler* scheduler;
  };
};

// A lazily started sub-operation with a result, awaited by exactly one coroutine. When it ends
// without a value (an exception inside it), the awaiter gets T{}.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    template <class Owner, class... Args>
    explicit promise_type(Owner& owner, Args&...) : scheduler(&schedulerOf(owner)) {}
    Task get_return_object() { return Task(coroutine_handle<promise_type>::from_promise(*this)); }
    suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      void await_suspend(coroutine_handle<promise_type> self) noexcept {
        promise_type& p = self.promise();
        if (p.continuation) p.scheduler->schedule(p.continuation);
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value = std::move(v); }
    void unhandled_exception() noexcept { scheduler->noteFault(std::current_exception()); }

    Scheduler* scheduler;
    coroutine_handle<> continuation;
    std::optional<T> value;
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(coroutine_handle<> awaiting) {
    handle_.promise().continuation = awaiting;
    handle_.promise().scheduler->schedule(handle_);
  }
  T await_resume() {
    auto& value = handle_.promise().value;
    return value ? std::move(*value) : T{};
  }

 private:
  explicit Task(coroutine_handle<promise_type> handle) : handle_(handle) {}
  coroutine_handle<promise_type> handle_;
};

}  // namespace velmo::core::coro
