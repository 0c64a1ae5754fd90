// Stands in for the shell's report of the failure balloon's fate, which Wine's notification area
// does not send: posts to the notice's window what Windows posts for an icon of
// NOTIFYICON_VERSION_4, the event in LOWORD(lParam) and the icon's id in HIWORD(lParam)
// (learn.microsoft.com/windows/win32/api/shellapi/ns-shellapi-notifyicondataw, uCallbackMessage).
//   velmo-balloon-click click|timeout
// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const std::wstring what = argc > 1 ? argv[1] : L"";
  const UINT event = what == L"click" ? NIN_BALLOONUSERCLICK : NIN_BALLOONTIMEOUT;
  // The notice's callback message and icon id (failure_notice_windows.cpp).
  constexpr UINT kCallback = WM_APP + 1;
  constexpr UINT kIconId = 1;
  for (int i = 0; i < 300; ++i) {
    if (HWND window = FindWindowW(L"velmo-renew-notice", nullptr)) {
      PostMessageW(window, kCallback, 0, MAKELPARAM(event, kIconId));
      std::puts("posted");
      return 0;
    }
    Sleep(100);
  }
  std::puts("no notice window");
  return 1;
}
