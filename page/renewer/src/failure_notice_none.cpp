// Platforms without a notification service of ours: the failure stays in the run's report.
#include "failure_notice.h"

namespace velmo::renewer {

std::string showFailureNotice(const FailureNotice&) {
  return "pas de notification de bureau sur ce système";
}

}  // namespace velmo::renewer
