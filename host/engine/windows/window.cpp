// The Windows backend's window, its message loop and the dispatcher that runs tasks on it; the
// start-failure message box; the single entry point.

#include "engine/start_failure_notice.h"
#include "engine/windows/webview2_engine.h"

#ifndef VELMO_WEBVIEW2_DOWNLOAD_PAGE
// Overridable at build time; the value is spliced into a message by literal concatenation, so a
// replacement must be a narrow string literal too.
#define VELMO_WEBVIEW2_DOWNLOAD_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
#endif

namespace velmo::host {
namespace windows {
namespace {

// Messages from WM_APP upwards are left to applications, so this number cannot collide with one
// the system sends to the dispatcher window.
constexpr UINT kRunTask = WM_APP + 1;
constexpr int kApplicationIconResource = 1;

}  // namespace

// The lock is held across the hand-over, not just the null test: the destructor clears `engine`
// under the same lock, so the engine cannot go away between the test and the queuing. The task is
// only queued here, and runs later from the message loop.
bool Lifeline::dispatch(std::function<void()> task) {
  std::lock_guard guard(lock);
  if (engine == nullptr) return false;
  engine->dispatch(std::move(task));
  return true;
}

// Creates the message-only window that carries tasks to the UI thread. It belongs to the thread
// that constructs the engine, so that same thread must run the message loop. `this` travels as the
// creation parameter and is picked up in onDispatcherMessage. This window exists before the
// visible one, so tasks can be queued before create_window_impl.
WebView2Engine::WebView2Engine(const EngineSettings& settings)
    : settings_(settings), lifeline_(std::make_shared<Lifeline>()) {
  lifeline_->engine = this;
  WNDCLASSEXW dispatcher{};
  dispatcher.cbSize = sizeof dispatcher;
  dispatcher.lpfnWndProc = onDispatcherMessage;
  dispatcher.hInstance = GetModuleHandleW(nullptr);
  dispatcher.lpszClassName = L"velmo.dispatch";
  RegisterClassExW(&dispatcher);
  dispatcher_ = CreateWindowExW(0, dispatcher.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, dispatcher.hInstance, this);
}

// Order matters. The lifeline is cut first, so that other threads stop queuing work, and this
// waits for a dispatch in progress. The web view is closed while its parent window still exists,
// and the window handlers then find a null controller_. DestroyWindow re-enters onWindowMessage,
// which still uses this object. The loader is freed last, after the interfaces are released.
WebView2Engine::~WebView2Engine() {
  {
    std::lock_guard guard(lifeline_->lock);
    lifeline_->engine = nullptr;
  }
  if (controller_) controller_->Close();
  controller_.Reset();
  view_.Reset();
  environment_.Reset();
  if (window_ != nullptr) DestroyWindow(window_);
  if (dispatcher_ != nullptr) DestroyWindow(dispatcher_);
  if (icon_ != nullptr) DestroyIcon(icon_);
  if (loader_ != nullptr) FreeLibrary(loader_);
}

// On failure the window may already exist, hidden; it stays in window_ until the destructor
// destroys it. Messages sent during CreateWindowExW arrive before window_ is assigned, which is
// why resize tests it.
bool WebView2Engine::create_window_impl(const WindowSettings& settings, std::string* error) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.style = CS_HREDRAW | CS_VREDRAW;
  type.lpfnWndProc = onWindowMessage;
  type.hInstance = instance;
  type.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  type.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kApplicationIconResource));
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  type.lpszClassName = L"velmo.main";
  RegisterClassExW(&type);

  // The size is in logical pixels: scaled to the display's, and the system places the window.
  const UINT dpi = GetDpiForSystem();
  // 96 dpi is a scale of 100 %: a width of 1000 at 144 dpi becomes 1000 * 144 / 96 = 1500 pixels.
  RECT frame{0, 0, MulDiv(settings.width, static_cast<int>(dpi), 96),
             MulDiv(settings.height, static_cast<int>(dpi), 96)};
  // Grows the client area to the outer frame. Left and top become negative, so the window's size
  // is the difference of the edges, not right and bottom alone.
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  window_ =
      CreateWindowExW(0, type.lpszClassName, wide(settings.title).c_str(), WS_OVERLAPPEDWINDOW,
                      CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                      frame.bottom - frame.top, nullptr, nullptr, instance, this);
  if (window_ == nullptr) {
    if (error)
      *error =
          "the window cannot be created (" + hresultText(HRESULT_FROM_WIN32(GetLastError())) + ")";
    return false;
  }
  setWindowIcon(settings);
  // Shown only once the runtime is there: without it, the message box stands alone.
  if (!startEnvironment(error)) return false;
  ShowWindow(window_, settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  // The first ShowWindow of a program takes the show command of its launcher's STARTUPINFO
  // instead of ours (learn.microsoft.com, ShowWindow, nCmdShow): a shortcut set to "normal
  // window" would open the window restored. Asked once more, unless the user chose minimized.
  if (settings.maximized && !IsZoomed(window_) && !IsIconic(window_)) {
    ShowWindow(window_, SW_SHOWMAXIMIZED);
  }
  UpdateWindow(window_);
  return true;
}

// Callable from any thread. The task is queued before the message is posted, so the wake-up finds
// it. One runTasks call may drain several tasks, and the messages left over then find an empty
// queue and do nothing.
void WebView2Engine::dispatch_impl(std::function<void()> task) {
  {
    std::lock_guard guard(tasksLock_);
    tasks_.push_back(std::move(task));
  }
  PostMessageW(dispatcher_, kRunTask, 0, 0);
}

bool WebView2Engine::run_impl() {
  if (window_ == nullptr) return false;
  MSG message;
  // The null window filter lets the dispatcher's messages through as well as the main window's.
  // GetMessageW gives 0 on WM_QUIT and -1 on an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return failure_.empty();
}

// Destroying the window triggers WM_DESTROY, which clears window_ and posts the quit message that
// ends run_impl. A second call therefore does nothing. Windows lets only the thread that created a
// window destroy it, so this must run on the UI thread.
void WebView2Engine::terminate_impl() {
  if (window_ != nullptr) DestroyWindow(window_);
}

void WebView2Engine::setWindowIcon(const WindowSettings& settings) {
  const int size = settings.iconSize;
  // Four bytes a pixel: a 32-pixel icon needs exactly 32 * 32 * 4 = 4096 bytes. Anything else
  // leaves the class icon in place.
  if (size <= 0 || settings.iconRgba.size() != static_cast<std::size_t>(size * size * 4)) return;
  std::vector<unsigned char> bgra(settings.iconRgba.begin(), settings.iconRgba.end());
  // Windows bitmaps hold blue first, so red and blue trade places in each pixel.
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  HBITMAP colour = CreateBitmap(size, size, 1, 32, bgra.data());
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  icon_ = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are released here whether or not it succeeded.
  // The icon itself stays in use by the window and is destroyed in the destructor.
  DeleteObject(colour);
  DeleteObject(mask);
  if (icon_ != nullptr) {
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
}

void WebView2Engine::resize() {
  if (!controller_ || window_ == nullptr) return;
  RECT bounds;
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

// The queue is swapped out under the lock and run without it, so a task may dispatch another
// without deadlock. The new task lands in tasks_ and waits for its own message.
void WebView2Engine::runTasks() {
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard guard(tasksLock_);
    ready.swap(tasks_);
  }
  for (auto& task : ready) {
    try {
      task();
    } catch (...) {
      // Nothing may unwind into the message loop; the task's own code reports its failures.
    }
  }
}

LRESULT CALLBACK WebView2Engine::onDispatcherMessage(HWND window, UINT message, WPARAM w,
                                                     LPARAM l) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  // Null for messages that precede WM_NCCREATE; those go to the default procedure.
  auto* engine = reinterpret_cast<WebView2Engine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == kRunTask && engine != nullptr) {
    engine->runTasks();
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

LRESULT CALLBACK WebView2Engine::onWindowMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* engine = reinterpret_cast<WebView2Engine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (engine != nullptr) {
    switch (message) {
      case WM_SIZE:
        // Hidden while minimised, so the web view stops drawing; shown and fitted otherwise.
        if (engine->controller_) engine->controller_->put_IsVisible(w != SIZE_MINIMIZED);
        engine->resize();
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        // Pop-ups of the web view (selects, menus) follow the window.
        if (engine->controller_) engine->controller_->NotifyParentWindowPositionChanged();
        break;
      case WM_SETFOCUS:
        // Back from Alt-Tab: the keyboard goes to the page, not to the empty frame.
        if (engine->controller_) {
          engine->controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        return 0;
      case WM_DPICHANGED: {
        // The size the system suggests for the new display's scale.
        const auto* suggested = reinterpret_cast<const RECT*>(l);
        // Resizing brings a WM_SIZE in turn, which refits the web view.
        SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_DESTROY:
        // Cleared so that neither terminate_impl nor the destructor destroys the window a second
        // time.
        engine->window_ = nullptr;
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace windows

std::unique_ptr<Engine> makePlatformEngine(const EngineSettings& settings, std::string* error) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // RPC_E_CHANGED_MODE means COM already runs on this thread under another threading model, which
  // is accepted. S_FALSE, for COM already started the same way, passes as a success.
  if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
    if (error) *error = "COM cannot start (" + windows::hresultText(com) + ")";
    return nullptr;
  }
  return std::make_unique<windows::WebView2Engine>(settings);
}

// Blocks until the user closes the box. It has no owner window, so it works when no engine or
// window was ever created.
void showStartFailure(StartFailure failure, const std::string& detail) {
  std::string text;
  if (failure == StartFailure::application) {
    text =
        "velmo ne peut pas démarrer : le composant Microsoft Edge WebView2 Runtime, qui "
        "affiche sa fenêtre, est absent de cet ordinateur ou ne démarre pas.\n\n"
        "Installez-le (gratuit) depuis la page suivante, puis relancez velmo "
        ":\n" VELMO_WEBVIEW2_DOWNLOAD_PAGE "\n\nDétail technique : " +
        detail;
  } else {
    text =
        "velmo ne peut pas démarrer : sa configuration est inutilisable.\n\n"
        "Détail technique : " +
        detail;
  }
  MessageBoxW(nullptr, windows::wide(text).c_str(), L"velmo",
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace velmo::host
