// The Windows entry point: a program of the graphical subsystem (no console), so failures are
// told in a message box before the process ends. The renewer's daily run is a scheduled task of
// the user's. One argument is understood, the one the renewer's failure notice starts the window
// with; any other is ignored, as a shortcut may add its own.
// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <memory>
#include <string_view>

#include "app/startup.h"
#include "engine/start_failure_notice.h"
#include "services/renewal_scheduler_windows.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  velmo::host::HostOptions options;
  int count = 0;
  if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) {
      if (std::wstring_view(arguments[i]) == L"--mes-series") options.openSeries = true;
    }
    LocalFree(arguments);
  }
  static_assert(std::string_view(velmo::host::kOpenSeriesArgument) == "--mes-series");
  options.renewalScheduler = [] {
    return std::make_shared<velmo::host::WindowsRenewalScheduler>(
        velmo::host::renewerBesideExecutable());
  };
  return velmo::host::runHost(velmo::host::showStartFailure, options);
}
