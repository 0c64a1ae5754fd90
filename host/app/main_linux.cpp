// The Linux entry point: failures are told on the standard error stream.
#include <csignal>
#include <iostream>

#include "app/startup.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away mid-write must not end the host
  return velmo::host::runHost([](velmo::host::StartFailure, const std::string& detail) {
    std::cerr << "velmo: " << detail << std::endl;
  });
}
