// The failure notice on Windows from a command line, for the Windows schedule suite:
//   velmo-notice-check <first failure line> <seconds to wait for a click>
// prints "shown" or "not shown: <why>". A click starts velmo.exe beside this program.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "failure_notice.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: velmo-notice-check <line> <seconds>\n", stderr);
    return 2;
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, nullptr, 0, nullptr, nullptr);
  std::string line(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, line.data(), size, nullptr, nullptr);
  const auto notice = velmo::renewer::failureNoticeFor(line, _wtoi(argv[2]));
  const std::string why = velmo::renewer::showFailureNotice(notice);
  std::printf("%s\n", why.empty() ? "shown" : ("not shown: " + why).c_str());
  return why.empty() ? 0 : 1;
}
