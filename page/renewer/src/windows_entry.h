// How velmo-renew starts on Windows. It is a GUI-subsystem program, so that the daily run the
// Task Scheduler starts opens no console window; when started from a console it writes there
// (or wherever its output was sent), in UTF-8.
#pragma once

#ifdef _WIN32

#include <string>
#include <vector>

namespace velmo::renewer {

struct NativeStart {
  std::vector<std::string> argumentText;
  std::vector<std::string> environmentText;
  std::vector<const char*> arguments;    // argumentText's, as main's argv
  std::vector<const char*> environment;  // environmentText's, ending with a null
};

// The command line and the environment from their UTF-16 originals, as UTF-8; standard output
// and standard error bound to what the parent gave, else to the parent's console if it has one.
NativeStart startOnWindows();

}  // namespace velmo::renewer

#endif
