// The failure notice on Windows: a notification-area icon with a balloon (Shell_NotifyIconW,
// NIF_INFO), which Windows 10 and 11 show as a notification under the program's name and icon
// (velmo's icon, taken from velmo.exe beside this program). Clicking it starts velmo on
// « Mes séries »; the balloon's timeout, its dismissal or the end of the wait ends the run.
//
// Why not a WinRT toast: mingw-w64 ships no Windows.UI.Notifications header, and a toast of an
// unpackaged program needs an AppUserModelID on its Start-menu shortcut plus a registered COM
// activator to hear the click once the program has ended; the balloon needs neither and is heard
// by the window below. Documented behaviour relied on:
//   Shell_NotifyIconW, NOTIFYICONDATAW (szInfo ≤ 255, szInfoTitle ≤ 63 characters, NIIF_USER with
//   hBalloonIcon, NIIF_LARGE_ICON) and NOTIFYICON_VERSION_4, where the callback's LOWORD(lParam)
//   is the event: learn.microsoft.com/windows/win32/api/shellapi/nf-shellapi-shell_notifyiconw
//   and …/shellapi/ns-shellapi-notifyicondataw; NIN_BALLOONUSERCLICK, NIN_BALLOONTIMEOUT and
//   NIN_BALLOONHIDE: learn.microsoft.com/windows/win32/shell/notification-area.
// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <string>

#include "failure_notice.h"

namespace velmo::renewer {
namespace {

constexpr UINT kCallback = WM_APP + 1;
constexpr UINT_PTR kGiveUp = 1;
constexpr UINT kIconId = 1;
// A balloon asked for and removed at once is never seen: "show it and go" still stays this long.
constexpr int kLeastSeconds = 10;

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Into a fixed field of the notice, cut with an ellipsis rather than mid surrogate pair.
template <std::size_t N>
void copyInto(wchar_t (&field)[N], std::wstring text) {
  if (text.size() >= N) {
    std::size_t cut = N - 2;
    if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    text = text.substr(0, cut) + L"…";
  }
  std::copy(text.begin(), text.end(), field);
  field[text.size()] = L'\0';
}

std::wstring besideThisProgram(const wchar_t* name) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + name;
}

struct Waiting {
  NOTIFYICONDATAW data{};
  bool clicked = false;
};

// Sent to every top-level window when the taskbar is (re)created: an icon added before it, or
// before an Explorer restart, is added again. learn.microsoft.com/windows/win32/shell/taskbar
// ("Taskbar Creation Notification").
UINT taskbarCreated() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

bool addIcon(NOTIFYICONDATAW& data) {
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

LRESULT CALLBACK onMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* waiting = reinterpret_cast<Waiting*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == kCallback && waiting != nullptr) {
    switch (LOWORD(lParam)) {
      case NIN_BALLOONUSERCLICK:
        waiting->clicked = true;
        PostQuitMessage(0);
        return 0;
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONHIDE:
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
  } else if (message == taskbarCreated() && message != 0 && waiting != nullptr) {
    addIcon(waiting->data);
    return 0;
  } else if (message == WM_TIMER && wParam == kGiveUp) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// velmo.exe beside this program with its one fixed argument; no shell, nothing from the report.
std::string openSeries(const std::wstring& velmo) {
  std::wstring commandLine = L"\"" + velmo + L"\" --mes-series";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(velmo.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return "velmo n'a pas pu être ouvert (erreur " + std::to_string(GetLastError()) + ")";
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace

std::string showFailureNotice(const FailureNotice& notice) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = onMessage;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"velmo-renew-notice";
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return "la notification n'a pas pu être préparée";
  }
  // An ordinary hidden window, not a message-only one: the taskbar's broadcasts reach it.
  const HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"velmo", WS_OVERLAPPED, 0, 0,
                                      0, 0, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return "la notification n'a pas pu être préparée";
  Waiting waiting;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&waiting));

  const std::wstring velmo = besideThisProgram(L"velmo.exe");
  HICON large = nullptr, small = nullptr;
  ExtractIconExW(velmo.c_str(), 0, &large, &small, 1);

  NOTIFYICONDATAW& data = waiting.data;
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE | NIF_INFO | NIF_SHOWTIP;
  data.uCallbackMessage = kCallback;
  // 32515 is IDI_WARNING, whose macro is the narrow resource name when UNICODE is not defined.
  data.hIcon = small != nullptr ? small : LoadIconW(nullptr, MAKEINTRESOURCEW(32515));
  copyInto(data.szTip, L"velmo");
  copyInto(data.szInfoTitle, wide(notice.title));
  copyInto(data.szInfo, wide(notice.body));
  if (large != nullptr) {
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = large;
  } else {
    data.dwInfoFlags = NIIF_WARNING;
  }

  std::string why;
  taskbarCreated();
  if (!addIcon(data)) {
    why = "la zone de notification de Windows n'a pas accepté la notification";
  } else {
    const int seconds = std::max(notice.waitSeconds, kLeastSeconds);
    SetTimer(window, kGiveUp, static_cast<UINT>(seconds) * 1000u, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    KillTimer(window, kGiveUp);
    Shell_NotifyIconW(NIM_DELETE, &data);
    if (waiting.clicked) {
      if (std::string failed = openSeries(velmo); !failed.empty()) why = failed;
    }
  }
  DestroyWindow(window);
  if (large != nullptr) DestroyIcon(large);
  if (small != nullptr) DestroyIcon(small);
  return why;
}

}  // namespace velmo::renewer
