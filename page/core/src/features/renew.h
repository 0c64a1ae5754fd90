// The renew link: the page opened from a reminder e-mail carries the `renew` query key, and
// the choice is made again on the programme's next broadcast.
#pragma once

#include "features/feature.h"

namespace velmo::core {

class Renew : public Feature {
 public:
  using Feature::Feature;

  // Runs once both start-up loads are done, when the address carries `renew`.
  void run();

 private:
  Detached renewWith(Json payload);
};

}  // namespace velmo::core
