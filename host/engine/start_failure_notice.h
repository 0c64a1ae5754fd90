#pragma once
// Telling the user, in the platform's own way, that velmo cannot start: a program of the
// graphical subsystem has no console to print to.
#include <string>

#include "app/startup.h"

namespace velmo::host {

/// Shows the failure in a message box and returns once the user has dismissed it.
void showStartFailure(StartFailure failure, const std::string& detail);

}  // namespace velmo::host
