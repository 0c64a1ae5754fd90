// What every feature of the core shares: a way back to the whole (to read the other features'
// slices and reach the runtime) and the scheduler its coroutines run on.
#pragma once

#include "runtime/runtime.h"
#include "velmo/core/app.h"
#include "velmo/js/json.h"

namespace velmo::core {

class Core;
using coro::Detached;
using coro::Task;
using js::Json;

class Feature {
 public:
  explicit Feature(Core& core) : core_(core) {}
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  // Found by the coroutine promises of the feature's member functions.
  coro::Scheduler& scheduler();

 protected:
  Core& core_;
  Runtime& runtime();
  Ports& ports();
  const Settings& settings() const;
};

}  // namespace velmo::core
