// The Linux entry point: failures are told on the standard error stream. The renewer's daily run
// is the user's systemd timer. One argument is understood, the one the renewer's failure notice
// starts the window with; any other is told and ignored, as a launcher may add its own.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "app/startup.h"
#include "services/renewal_scheduler_systemd.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away mid-write must not end the host
  velmo::host::HostOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], velmo::host::kOpenSeriesArgument) == 0) {
      options.openSeries = true;
    } else {
      std::cerr << "velmo: argument ignored: " << argv[i] << std::endl;
    }
  }
  options.renewalScheduler = [] {
    return std::make_shared<velmo::host::SystemdRenewalScheduler>(
        velmo::host::userUnitFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
  };
  return velmo::host::runHost(
      [](velmo::host::StartFailure, const std::string& detail) {
        std::cerr << "velmo: " << detail << std::endl;
      },
      options);
}
