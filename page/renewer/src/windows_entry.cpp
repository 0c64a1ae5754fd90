#include "windows_entry.h"

#ifdef _WIN32

// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace velmo::renewer {
namespace {

std::string utf8Of(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                        nullptr);
  return out;
}

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

UINT previousOutputPage = 0;

void restoreOutputPage() {
  if (previousOutputPage != 0) SetConsoleOutputCP(previousOutputPage);
}

// A GUI-subsystem program has a console only when its parent's is borrowed. Output sent to a
// file or a pipe (a script's redirection, the tests) is kept as it is.
void bindOutput() {
  const bool outGiven = usable(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool errorGiven = usable(GetStdHandle(STD_ERROR_HANDLE));
  if ((!outGiven || !errorGiven) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    FILE* ignored = nullptr;
    if (!outGiven) freopen_s(&ignored, "CONOUT$", "w", stdout);
    if (!errorGiven) freopen_s(&ignored, "CONOUT$", "w", stderr);
  }
  // The report is UTF-8; a console shows it as such only in that code page, which is given
  // back when the program ends so the parent's console is left as it was.
  DWORD mode = 0;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleMode(out, &mode) || GetConsoleMode(error, &mode)) {
    previousOutputPage = GetConsoleOutputCP();
    if (previousOutputPage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      std::atexit(restoreOutputPage);
    } else {
      previousOutputPage = 0;
    }
  }
}

}  // namespace

NativeStart startOnWindows() {
  bindOutput();
  NativeStart start;
  int count = 0;
  if (wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i)
      start.argumentText.push_back(utf8Of(words[i], std::wcslen(words[i])));
    LocalFree(words);
  }
  if (start.argumentText.empty()) start.argumentText.emplace_back("velmo-renew");
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0';) {
      const std::size_t length = std::wcslen(entry);
      // Entries of the form "=C:=C:\…" keep the current folder of each drive: not settings.
      if (entry[0] != L'=') start.environmentText.push_back(utf8Of(entry, length));
      entry += length + 1;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& a : start.argumentText) start.arguments.push_back(a.c_str());
  start.arguments.push_back(nullptr);
  for (const auto& e : start.environmentText) start.environment.push_back(e.c_str());
  start.environment.push_back(nullptr);
  return start;
}

}  // namespace velmo::renewer

#endif
