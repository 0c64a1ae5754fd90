// Stands in for the desktop window holding the series list's write lock (the whole-file lock
// velmo-renew takes before it writes the list back), for the renewer's Wine suite:
//   velmo-hold-lock <lock file>
// prints "held" once it holds the lock, and keeps it until its standard input ends.
#include <windows.h>

#include <cstdio>
#include <string>

#include "native_files.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: velmo-hold-lock <lock file>\n", stderr);
    return 2;
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, path.data(), size, nullptr, nullptr);
  const velmo::renewer::FileLock lock(path, velmo::renewer::FileLock::Wait::kNo);
  std::puts(lock.held() ? "held" : "not held");
  std::fflush(stdout);
  if (!lock.held()) return 1;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  return 0;
}
