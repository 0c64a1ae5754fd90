#pragma once
// The host's start-up, the same on every platform: settings on the context-building thread, then
// the services, the window and its event loop. Each platform's entry point calls it and tells
// the user about a failure in its own way (a console line, a message box).
#include <functional>
#include <memory>
#include <string>

#include "services/renewal_schedule.h"

namespace velmo::host {

/// The status of a start that failed: the context could not be built, or the application (its
/// window, its web view, the web view's runtime, the event loop) could not run.
inline constexpr int kFatalStatus = 101;

enum class StartFailure { contextThread, context, application };

/// Called once before the process ends with kFatalStatus; `detail` is the technical reason.
using StartFailureReport = std::function<void(StartFailure, const std::string& detail)>;

/// What a platform's entry point adds to the shared start-up.
struct HostOptions {
  /// The platform's scheduler of the renewer's daily run; empty when the platform has none yet.
  std::function<std::shared_ptr<RenewalScheduler>()> renewalScheduler;
  /// Open on « Mes séries » (the renewer's failure notice was clicked).
  bool openSeries = false;
};

/// The one command-line argument the host accepts: open on « Mes séries ».
inline constexpr char kOpenSeriesArgument[] = "--mes-series";

/// Runs the host until its window closes; the process's exit status.
int runHost(const StartFailureReport& report, const HostOptions& options = {});

}  // namespace velmo::host
