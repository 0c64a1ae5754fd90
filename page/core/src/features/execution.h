// Running a plan on the operator's recorder: the rights token, then one create-record request
// per task, each after a pause, strictly in turn.
#pragma once

#include <optional>

#include "features/feature.h"

namespace velmo::core {

class Execution : public Feature {
 public:
  using Feature::Feature;

  Detached programmer();
  Task<std::optional<Json>> getRightsProxad();

  Json rights_proxad = "";  // the rights token, or false after a refusal; never shown
  bool loadingProgrammer = false;

  // The operator's recorder takes one creation at a time.
  static constexpr double kPauseBetweenCreationsMs = 1500;
};

}  // namespace velmo::core
