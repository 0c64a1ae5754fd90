// Connections kept open between requests: opening one per request (as a CGI script would)
// costs a TCP handshake and a login each time on MariaDB. A connection lost mid-way is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "velmo/service/store.h"

namespace velmo::service {

// Lends stores to one holder at a time: acquire() takes the most recently returned idle one or
// opens another, and the Lease hands it back through giveBack() when destroyed. A Lease whose
// opening failed holds no store, tests false and carries the error text and number. The mutex
// guards idle_. The pool must outlive its leases, which keep a plain pointer to it.
class StorePool {
 public:
  using Opener = std::function<Connection()>;
  explicit StorePool(Opener opener) : opener_(std::move(opener)) {}

  class Lease {
   public:
    Lease(StorePool* pool, std::unique_ptr<Store> store, std::string error, unsigned number)
        : pool_(pool), store_(std::move(store)), error_(std::move(error)), number_(number) {}
    // A moved-from lease is left with a null store_, so its destructor gives nothing back and the
    // store returns once.
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr && store_ != nullptr) pool_->giveBack(std::move(store_));
    }
    explicit operator bool() const noexcept { return store_ != nullptr; }
    Store& operator*() const { return *store_; }
    Store* operator->() const { return store_.get(); }
    const std::string& error() const noexcept { return error_; }
    unsigned errorNumber() const noexcept { return number_; }

   private:
    StorePool* pool_;
    std::unique_ptr<Store> store_;
    std::string error_;
    unsigned number_;
  };

  Lease acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto store = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(store), {}, 0);
      }
    }
    // Opening runs outside the lock, so a slow login holds up no thread that takes or returns a
    // store.
    Connection connection = opener_();
    return Lease(this, std::move(connection.store), std::move(connection.error),
                 connection.errorNumber);
  }

 private:
  void giveBack(std::unique_ptr<Store> store) {
    if (store->broken()) return;
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(store));
  }

  Opener opener_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Store>> idle_;
};

}  // namespace velmo::service
