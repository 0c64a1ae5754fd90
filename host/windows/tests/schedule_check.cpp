// The switch's scheduler from a command line, for the installer suite:
//   velmo-schedule-check state
//   velmo-schedule-check on HH:MM [velmo-renew.exe]   (default: beside this program)
//   velmo-schedule-check off
// prints "enabled 0|1 time HH:MM next YYYY-MM-DDTHH:MM|-" or "error <sentence>" (exit status 1).
#include <cstdio>
#include <string>

#include "services/renewal_schedule_service.h"
#include "services/renewal_scheduler_windows.h"
#include "services/renewal_task_definition.h"

int wmain(int argc, wchar_t** argv) {
  using namespace velmo::host;
  const std::wstring action = argc > 1 ? argv[1] : L"";
  std::filesystem::path program = renewerBesideExecutable();
  TimeOfDay time;
  if (action == L"on") {
    if (argc < 3 || std::swscanf(argv[2], L"%d:%d", &time.hour, &time.minute) != 2) {
      std::fputs("usage: velmo-schedule-check on HH:MM [program]\n", stderr);
      return 2;
    }
    if (argc > 3) program = argv[3];
  } else if (action != L"state" && action != L"off") {
    std::fputs("usage: velmo-schedule-check state|on HH:MM [program]|off\n", stderr);
    return 2;
  }
  WindowsRenewalScheduler scheduler(program);
  const RenewalScheduleResult result =
      action == L"state" ? scheduler.state() : scheduler.set(action == L"on", time);
  if (!result.state) {
    std::printf("error %s\n", result.error.c_str());
    return 1;
  }
  std::printf("enabled %d time %s next %s\n", result.state->enabled ? 1 : 0,
              formatTimeOfDay(result.state->time).c_str(),
              result.state->nextRun.value_or("-").c_str());
  return 0;
}
