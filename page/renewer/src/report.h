// The run's outcome, for a person (a few French lines, as a cron mail shows them) or for a
// program (--json).
#pragma once

#include <string>

#include "renewal.h"

namespace velmo::renewer {

std::string textReport(const Report& report);
std::string jsonReport(const Report& report);

}  // namespace velmo::renewer
