/*
 * Keeps the database tidy from a background thread that purges closed limit windows and expired
 * codes, first at start and then after each wait, until the destructor stops and joins it.
 */
#include "velmo/service/tidier.h"

#include "velmo/service/rate_limit.h"
#include "velmo/service/shared_limits.h"
#include "velmo/service/storage.h"

namespace velmo::service {

Tidier::Tidier(StorePool& pool, std::chrono::milliseconds every,
               std::function<void(const std::string&)> log)
    : pool_(pool), every_(every), log_(std::move(log)), thread_([this] { run(); }) {}

Tidier::~Tidier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Tidier::tidy(Store& store) {
  return purgeLimits(store, kLongestLimitWindow.count()).has_value() &&
         purgeExpiredCodes(store).has_value();
}

void Tidier::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    {
      auto store = pool_.acquire();
      if (!store) {
        log_("ERROR: the tables could not be tidied: " + store.error());
      } else if (!tidy(*store)) {
        log_("ERROR: the tables could not be tidied; the next pass tries again");
      }
    }
    lock.lock();
    // The predicate is tested under the lock before sleeping, so a stop requested during a pass
    // ends the loop at once rather than an interval later.
    wake_.wait_for(lock, every_, [this] { return stopping_; });
  }
}

}  // namespace velmo::service
