// Running a plan on the operator's recorder: the rights token, then one create-record request
// per task, each after a pause, strictly in turn.
#pragma once

#include <optional>

#include "features/feature.h"

namespace velmo::core {

// Told when a booking is asked for while another one is under way.
extern const char* const kAnotherExecution;

class Execution : public Feature {
 public:
  using Feature::Feature;

  Detached programmer();
  // The same execution, awaited: true when it ran (false when another one was under way).
  // `claimed`: the caller already holds the execution (and releases it).
  Task<bool> run(bool claimed = false);
  Task<std::optional<Json>> getRightsProxad();

  // One execution at a time across the page (the plan, the renewal offer, a moved programme's
  // re-booking): two side by side would book twice and break the spacing.
  bool busy() const { return running_; }
  // Held by a creation outside the ordinary execution; false when one is already under way.
  bool claim() {
    if (running_) return false;
    running_ = true;
    return true;
  }
  void release() { running_ = false; }

  Json rights_proxad = "";  // the rights token, or false after a refusal; never shown
  bool loadingProgrammer = false;

  // The operator's recorder takes one creation at a time.
  static constexpr double kPauseBetweenCreationsMs = 1500;

 private:
  bool running_ = false;
};

}  // namespace velmo::core
