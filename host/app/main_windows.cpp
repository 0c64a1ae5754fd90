// The Windows entry point: a program of the graphical subsystem (no console), so failures are
// told in a message box before the process ends.
#include <windows.h>

#include "app/startup.h"
#include "engine/start_failure_notice.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return velmo::host::runHost(velmo::host::showStartFailure);
}
