// velmo-simulator: reads the settings, starts the four services, prints where they listen and
// serves until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>

#include "velmo/simulator/settings.h"
#include "velmo/simulator/simulator.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace velmo::simulator;
  // Signals are taken by sigwait below, never by a listener thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const SettingsResult loaded = loadSettings(argc, argv, environ);
  if (loaded.help) {
    std::fputs(settingsHelp().c_str(), stdout);
    return 0;
  }
  if (!loaded.error.empty()) {
    std::fprintf(stderr, "velmo-simulator: %s\n", loaded.error.c_str());
    return 2;
  }
  std::string error;
  auto sim = Simulator::start(loaded.settings, error);
  if (!sim) {
    std::fprintf(stderr, "velmo-simulator: %s\n", error.c_str());
    return 1;
  }
  std::printf("velmo-simulator listening:\n");
  std::printf("  operator API     %s\n", sim->operatorBase().c_str());
  std::printf("  forwarding proxy %s/?url=\n", sim->proxyBase().c_str());
  std::printf("  programme search %s/api/\n", sim->searchBase().c_str());
  std::printf("  web portal       %s\n", sim->portalBase().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::printf("velmo-simulator: stopping\n");
  sim->stop();
  return 0;
}
