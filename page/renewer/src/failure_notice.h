// A scheduled run that failed tells the person at the computer: one desktop notification with
// the first failure line, and clicking it opens velmo on « Mes séries ». One implementation per
// platform (the session's notification service on Linux, the application's own notification on
// Windows); a run that went well shows nothing, and a run started by hand never shows one.
#pragma once

#include <string>

namespace velmo::renewer {

struct FailureNotice {
  std::string title;  // short: what failed
  std::string body;   // the first failure line, as the report words it
  /// How long to stay for a click, in seconds (0: show it and go).
  int waitSeconds = 0;
};

/// The notice's texts for a run's first failure line.
FailureNotice failureNoticeFor(const std::string& firstFailure, int waitSeconds);

/// Shows the notice; when it is clicked before `waitSeconds` pass, starts velmo on « Mes séries »
/// (the program beside this one, else the one on the PATH). Returns why it could not be shown
/// (French), empty when it was.
std::string showFailureNotice(const FailureNotice& notice);

}  // namespace velmo::renewer
