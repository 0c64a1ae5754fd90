// Stands in for velmo.exe beside the notice check: writes the command line it was started with,
// in UTF-8, to the file VELMO_OPEN_RECORD names, so the suite sees what a click opened.
#include <windows.h>

#include <cstdio>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t record[MAX_PATH];
  if (GetEnvironmentVariableW(L"VELMO_OPEN_RECORD", record, MAX_PATH) == 0) return 1;
  const wchar_t* commandLine = GetCommandLineW();
  const int size = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, text.data(), size, nullptr, nullptr);
  FILE* file = _wfopen(record, L"wb");
  if (file == nullptr) return 1;
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return 0;
}
