// The Windows backend: a Win32 window and a WebView2 web view. The only file of the host that
// includes WebView2 or window headers. The loader DLL is loaded at run time, so a machine
// without it (or without the runtime) gets a clear message instead of a loader error.
// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wrl/client.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "engine/start_failure_notice.h"
#include "engine/webview2_uuids.h"
#include "services/endpoint.h"
#include "services/url_opening.h"

#ifndef VELMO_WEBVIEW2_DOWNLOAD_PAGE
// Must stay a string literal, also when the build defines it: showStartFailure joins it to the
// neighbouring literals at compile time.
#define VELMO_WEBVIEW2_DOWNLOAD_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
#endif

namespace velmo::host {
namespace {

using Microsoft::WRL::ComPtr;

// Posted by dispatch_impl to the dispatcher window. Values from WM_APP up are left to
// applications, so no system message shares the number.
constexpr UINT kRunTask = WM_APP + 1;
constexpr int kApplicationIconResource = 1;
// 16777216 bytes: the largest message body that onResource gathers in memory.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// UTF-8 to UTF-16 in two passes: the first call only measures, the second fills the string. The
// length is passed explicitly, so the text needs no terminator and none is counted. Empty text
// returns early because the conversion call treats a zero length as an error.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // With -1 as length the measured size includes the terminator: "app" measures 4, the string gets
  // 3 characters, and the fourth byte written below falls on the string's own terminator.
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// Texts WebView2 hands out are the caller's to free.
std::string takeText(LPWSTR text) {
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

// Copies a text into memory from the COM task allocator, since the receiver frees it with
// CoTaskMemFree. The terminator is copied too: "app" takes (3 + 1) * 2 = 8 bytes. Gives null when
// the allocation fails.
LPWSTR copyForCaller(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

// A code such as 0x80004005 takes ten characters and a terminator, which fits the buffer.
std::string hresultText(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  return code;
}

// A COM object that counts its references; `Interfaces` are the ones QueryInterface answers.
template <typename... Interfaces>
class ComObject : public Interfaces... {
 public:
  // Virtual because Release deletes through this base: the derived destructor must run, as
  // QueueStream relies on it to close its queue.
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Each interface brings its own IUnknown base, so a direct cast would be ambiguous. Going
    // through the first interface also gives the same pointer every time, which COM uses to tell
    // whether two pointers are one object.
    if (iid == __uuidof(IUnknown)) {
      *out = static_cast<IUnknown*>(
          static_cast<std::tuple_element_t<0, std::tuple<Interfaces...>>*>(this));
    } else {
      ((iid == __uuidof(Interfaces) ? (*out = static_cast<Interfaces*>(this), true) : false) ||
       ...);
    }
    // The fold above stops at the first interface whose identifier matches; with no match the
    // pointer is still null.
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the member is gone once the object has deleted
    // itself.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at 1: whoever creates the object already owns a reference. That is why new objects go
  // into a ComPtr with Attach; a plain assignment would add a second reference that nobody
  // releases.
  std::atomic<ULONG> references_{1};
};

// A completion or event handler whose Invoke runs a function.
template <typename Interface, typename Signature>
class HandlerOf;
// Takes the argument list apart from the type of the interface's Invoke, so one template serves
// every handler interface whatever its arguments.
template <typename Interface, typename... Arguments>
class HandlerOf<Interface, HRESULT (Interface::*)(Arguments...)> final
    : public ComObject<Interface> {
 public:
  explicit HandlerOf(std::function<HRESULT(Arguments...)> run) : run_(std::move(run)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
    try {
      return run_(arguments...);
    } catch (...) {
      return E_FAIL;  // nothing may unwind into the web view
    }
  }

 private:
  std::function<HRESULT(Arguments...)> run_;
};

// Wraps a lambda in the COM handler that the interface asks for. The returned ComPtr lives until
// the end of the calling statement, long enough for `.Get()` to be passed on; a callee that keeps
// the handler takes its own reference.
template <typename Interface, typename Function>
ComPtr<Interface> handler(Function run) {
  ComPtr<Interface> made;
  made.Attach(new HandlerOf<Interface, decltype(&Interface::Invoke)>(std::move(run)));
  return made;
}

// Describes one custom scheme to WebView2. The values are fixed at construction: the put_ methods
// report success and change nothing, so a getter always answers the same.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring name, std::vector<std::wstring> allowedOrigins)
      : name_(std::move(name)), allowedOrigins_(std::move(allowedOrigins)) {}
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = copyForCaller(name_);
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // The scheme's pages count as a secure context, as https pages do.
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = static_cast<UINT32>(allowedOrigins_.size());
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR) * allowedOrigins_.size()));
    // Zero bytes are requested when no origin is listed, and a null result is then no failure.
    if (*origins == nullptr && !allowedOrigins_.empty()) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < allowedOrigins_.size(); ++i) {
      (*origins)[i] = copyForCaller(allowedOrigins_[i]);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* has) override {
    *has = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return S_OK; }

 private:
  std::wstring name_;
  std::vector<std::wstring> allowedOrigins_;
};

// The environment's options: the SDK's target version, the host's two schemes, nothing else.
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  EnvironmentOptions() {
    schemes_.Attach(new SchemeRegistration(wide(kAppScheme), {}));
    // Only the endpoint names a foreign origin: the page lives at the application origin and calls
    // across to the endpoint's scheme, while the application scheme lists no other caller.
    endpoint_.Attach(new SchemeRegistration(wide(kEndpointScheme), {wide(kAppOrigin)}));
  }
  // Null means no additional arguments.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    *value = copyForCaller(CORE_WEBVIEW_TARGET_PRODUCT_VERSION);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }
  // Hands out an array from the COM task allocator holding both registrations. The receiver frees
  // the array and releases each element.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    *count = 2;
    *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * 2));
    if (*registrations == nullptr) return E_OUTOFMEMORY;
    (*registrations)[0] = schemes_.Get();
    (*registrations)[1] = endpoint_.Get();
    // One reference per element for the receiver. Without it, the receiver's release would use up
    // the reference held by the ComPtr members.
    schemes_->AddRef();
    endpoint_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  ComPtr<ICoreWebView2CustomSchemeRegistration> schemes_;
  ComPtr<ICoreWebView2CustomSchemeRegistration> endpoint_;
};

// A forwarded body as WebView2 reads it: Read blocks on the byte queue (WebView2 reads answer
// streams off the window's thread); releasing the stream closes the queue, which ends the
// transfer behind it.
class QueueStream final : public ComObject<IStream> {
 public:
  explicit QueueStream(std::shared_ptr<ByteQueue> queue) : queue_(std::move(queue)) {}
  // Runs when the last reference is released, whether the body was read to its end or abandoned
  // halfway.
  ~QueueStream() override { queue_->close(); }
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
    // A read of zero bytes returns at once without touching the queue, so it cannot block.
    const std::size_t got = size == 0 ? 0 : queue_->read(static_cast<char*>(buffer), size);
    if (read != nullptr) *read = static_cast<ULONG>(got);
    // 100 bytes for a request of 4096 give S_FALSE, which is still a success code; the count tells
    // how many bytes of the buffer are valid.
    return got < size ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
    return STG_E_ACCESSDENIED;
  }
  // The bytes pass through once and are not kept, so there is no position to return to.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<ByteQueue> queue_;
};

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// "velmo://app/assets/x.js?v=1#top" → "/assets/x.js".
std::string pathOf(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return "/";
  std::string_view rest = uri.substr(scheme + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

std::string originOf(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const std::size_t slash = uri.find('/', scheme + 3);
  return std::string(uri.substr(0, slash));
}

// Joins a Win32 window to a web view that is created asynchronously. Handlers, scripts and the
// address are only recorded at first; create_window_impl starts the creation, its callbacks arrive
// through the message loop of run_impl, and setUpView then applies what was recorded. From there
// onResource answers the page's requests. A failure after the start goes through fail, which
// closes the window and leaves its reason for run_failure_impl. All of it runs on the window's
// thread except dispatch_impl, which other threads may call.
class WebView2Engine final : public Engine {
 public:
  explicit WebView2Engine(const EngineSettings& settings) : settings_(settings) {
    WNDCLASSEXW dispatcher{};
    dispatcher.cbSize = sizeof dispatcher;
    dispatcher.lpfnWndProc = onDispatcherMessage;
    dispatcher.hInstance = GetModuleHandleW(nullptr);
    dispatcher.lpszClassName = L"velmo.dispatch";
    RegisterClassExW(&dispatcher);
    // A message-only window, never shown, that receives the posted tasks. It exists before the
    // main window does, so tasks can be queued from the start. `this` travels as the creation
    // parameter to onDispatcherMessage.
    dispatcher_ = CreateWindowExW(0, dispatcher.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, dispatcher.hInstance, this);
  }

  // The order matters: the web view closes before its parent window goes, the icon is destroyed
  // after the window that displays it, and the loader DLL is unloaded last, when the COM objects
  // obtained through it have been released.
  ~WebView2Engine() override {
    if (controller_) controller_->Close();
    controller_.Reset();
    view_.Reset();
    environment_.Reset();
    if (window_ != nullptr) DestroyWindow(window_);
    if (dispatcher_ != nullptr) DestroyWindow(dispatcher_);
    if (icon_ != nullptr) DestroyIcon(icon_);
    if (loader_ != nullptr) FreeLibrary(loader_);
  }

 protected:
  // Stored for onResource; while no handler is set, a request to the application scheme is
  // answered with 500.
  void serve_origin_impl(OriginHandler handler) override { origin_ = std::move(handler); }

  void serve_endpoint_impl(MessageHandler messages, StreamHandler streams) override {
    messages_ = std::move(messages);
    streams_ = std::move(streams);
  }

  void add_start_script_impl(std::string source, bool atStart) override {
    // WebView2 runs these in every document whatever its origin: the scripts check theirs.
    if (!atStart) {
      // The line break before the closing brackets matters: if the source ends in a `//` comment,
      // the brackets would otherwise become part of it.
      source = "document.addEventListener('DOMContentLoaded', () => {\n" + source + "\n})";
    }
    // setUpView reads this list once, so a script added after the view is set up does not reach
    // it.
    scripts_.push_back(wide(source));
  }

  // Creates the window hidden, then starts the web view. True means that the creation is under
  // way, not that the view exists: a later failure shows up as run_impl returning false.
  bool create_window_impl(const WindowSettings& settings, std::string* error) override {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.style = CS_HREDRAW | CS_VREDRAW;
    type.lpfnWndProc = onWindowMessage;
    type.hInstance = instance;
    type.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    type.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kApplicationIconResource));
    // A system colour is passed as a brush by giving its index plus one.
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    type.lpszClassName = L"velmo.main";
    RegisterClassExW(&type);

    // The size is in logical pixels: scaled to the display's, and the system places the window.
    const UINT dpi = GetDpiForSystem();
    // At 144 dpi a width of 1280 becomes 1280 * 144 / 96 = 1920 pixels; at 96 dpi it stays 1280.
    RECT frame{0, 0, MulDiv(settings.width, static_cast<int>(dpi), 96),
               MulDiv(settings.height, static_cast<int>(dpi), 96)};
    // The wanted size is that of the content. This call grows the rectangle by borders and title
    // bar, which moves left and top below zero, hence the subtractions in the window size.
    AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
    window_ =
        CreateWindowExW(0, type.lpszClassName, wide(settings.title).c_str(), WS_OVERLAPPEDWINDOW,
                        CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                        frame.bottom - frame.top, nullptr, nullptr, instance, this);
    if (window_ == nullptr) {
      if (error)
        *error = "the window cannot be created (" +
                 hresultText(HRESULT_FROM_WIN32(GetLastError())) + ")";
      return false;
    }
    setWindowIcon(settings);
    // Shown only once the runtime is there: without it, the message box stands alone.
    if (!startEnvironment(error)) return false;
    ShowWindow(window_, settings.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    UpdateWindow(window_);
    return true;
  }

  // Works before and after the view exists: early on the address waits in pendingAddress_ for
  // setUpView, later it is opened at once. allowedOrigin_ is set first because the
  // NavigationStarting handler checks this very navigation against it.
  void navigate_impl(const std::string& url) override {
    allowedOrigin_ = originOf(url);
    pendingAddress_ = wide(url);
    if (view_) view_->Navigate(pendingAddress_.c_str());
  }

  // Queues a task for the window's thread and wakes that thread with a message. The lock covers
  // only the queue, so the post happens outside it.
  void dispatch_impl(std::function<void()> task) override {
    {
      std::lock_guard guard(tasksLock_);
      tasks_.push_back(std::move(task));
    }
    PostMessageW(dispatcher_, kRunTask, 0, 0);
  }

  bool open_in_default_handler_impl(const std::string& url, std::string* error) override {
    // This check stands in front of every address given to the shell, including those that
    // NewWindowRequested passes on from the page.
    if (!isOpenableAddress(url)) {
      if (error) *error = "address refused";
      return false;
    }
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number disguised as a handle: above 32 is success, while 31, for
    // example, means that no program is associated with the address.
    if (result > 32) return true;
    if (error) *error = "ShellExecute failed (" + std::to_string(result) + ")";
    return false;
  }

  // Runs until the main window is destroyed. The null window filter lets messages for the
  // dispatcher window through as well. GetMessageW gives 0 on the quit message and -1 on an error,
  // and either ends the loop. The result is false only when there was no window or fail recorded a
  // reason.
  bool run_impl() override {
    if (window_ == nullptr) return false;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return failure_.empty();
  }

  std::string run_failure_impl() const override { return failure_; }

  // Destroying the window leads through WM_DESTROY to the quit message that ends run_impl. Windows
  // lets only the thread that created a window destroy it, so other threads have to come through
  // dispatch_impl.
  void terminate_impl() override {
    if (window_ != nullptr) DestroyWindow(window_);
  }

 private:
  // Builds an icon from raw RGBA pixels. A 32-pixel icon needs exactly 32 * 32 * 4 = 4096 bytes;
  // with any other amount the window keeps the icon of its class.
  void setWindowIcon(const WindowSettings& settings) {
    const int size = settings.iconSize;
    if (size <= 0 || settings.iconRgba.size() != static_cast<std::size_t>(size * size * 4)) return;
    std::vector<unsigned char> bgra(settings.iconRgba.begin(), settings.iconRgba.end());
    // Windows bitmaps store blue first, so red and blue change places in each pixel: (1, 2, 3, 4)
    // becomes (3, 2, 1, 4).
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    HBITMAP colour = CreateBitmap(size, size, 1, 32, bgra.data());
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    icon_ = CreateIconIndirect(&info);
    // The icon has its own copies of both bitmaps, so these can go whether or not it was created.
    DeleteObject(colour);
    DeleteObject(mask);
    // The window does not take ownership of the icon, so icon_ keeps it for the destructor.
    if (icon_ != nullptr) {
      SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
      SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
  }

  // Loads the loader DLL and asks for an environment, then for a controller. Each step reports to
  // a callback; only what fails before the first callback is returned here with a text in `error`.
  bool startEnvironment(std::string* error) {
    loader_ = LoadLibraryW(L"WebView2Loader.dll");
    const auto create =
        loader_ != nullptr
            ? reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
                  GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")))
            : nullptr;
    // Covers both a DLL that cannot be loaded and one without the expected function.
    if (create == nullptr) {
      if (error) *error = "WebView2Loader.dll is missing beside velmo.exe";
      return false;
    }
    ComPtr<ICoreWebView2EnvironmentOptions> options;
    options.Attach(new EnvironmentOptions());
    // The null first argument selects the installed runtime rather than one in a given folder. The
    // data directory is where the web view keeps its profile.
    const HRESULT started =
        create(nullptr, wide(settings_.dataDirectory).c_str(), options.Get(),
               handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                   [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
                     // This result comes through the callback, where `error` is out of reach, so
                     // the reason goes through fail instead.
                     if (FAILED(result) || environment == nullptr) {
                       fail("the WebView2 runtime cannot start (" + hresultText(result) + ")");
                       return S_OK;
                     }
                     // The callback only lends the pointer; the assignment to the ComPtr adds the
                     // reference that keeps the environment alive. The same holds for the
                     // controller below.
                     environment_ = environment;
                     return environment_->CreateCoreWebView2Controller(
                         window_,
                         handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                             [this](HRESULT made, ICoreWebView2Controller* controller) -> HRESULT {
                               if (FAILED(made) || controller == nullptr) {
                                 fail("the web view cannot be created (" + hresultText(made) + ")");
                                 return S_OK;
                               }
                               controller_ = controller;
                               setUpView();
                               return S_OK;
                             })
                             .Get());
                   })
                   .Get());
    if (FAILED(started)) {
      if (error) *error = "the WebView2 runtime is not installed (" + hresultText(started) + ")";
      return false;
    }
    return true;
  }

  // Records why the engine stops and closes the window, which ends the message loop; run_impl then
  // returns false because failure_ is set. If the window is already gone, only the reason is
  // recorded.
  void fail(std::string why) {
    failure_ = std::move(why);
    if (window_ != nullptr) DestroyWindow(window_);
  }

  // Runs once the controller exists. Settings, scripts, filters and handlers are all in place
  // before the first Navigate at the end, since that navigation already depends on them.
  void setUpView() {
    controller_->get_CoreWebView2(&view_);
    if (!view_) {
      fail("the web view cannot be created");
      return;
    }
    ComPtr<ICoreWebView2Settings> viewSettings;
    if (SUCCEEDED(view_->get_Settings(&viewSettings))) {
      viewSettings->put_AreDevToolsEnabled(FALSE);
      viewSettings->put_IsZoomControlEnabled(FALSE);
      // Host objects and web messages stay off: the page reaches the host through requests to the
      // endpoint scheme, which onResource answers.
      viewSettings->put_AreHostObjectsAllowed(FALSE);
      viewSettings->put_IsWebMessageEnabled(FALSE);
      viewSettings->put_IsStatusBarEnabled(FALSE);
    }
    ComPtr<ICoreWebView2Controller4> dropping;
    // This interface came with a later runtime than the base one; where the query fails, the step
    // is skipped and the view still works.
    if (SUCCEEDED(controller_.As(&dropping))) dropping->put_AllowExternalDrop(TRUE);
    // The window got its size while there was no controller to pass it to, so the view has to be
    // fitted now.
    resize();
    controller_->put_IsVisible(TRUE);
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

    for (const auto& script : scripts_)
      view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);
    for (std::string_view scheme : {kAppScheme, kEndpointScheme}) {
      view_->AddWebResourceRequestedFilter((wide(scheme) + L"://*").c_str(),
                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
    // Each registration overwrites the token. It would only serve to remove a handler, and these
    // stay for the life of the view.
    EventRegistrationToken token;
    view_->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              return onResource(args);
            })
            .Get(),
        &token);
    // The window shows the application and nothing else.
    view_->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              const std::string address = takeText(uri);
              const bool own = originOf(address) == allowedOrigin_ || address == "about:blank";
              if (!own) args->put_Cancel(TRUE);
              return S_OK;
            })
            .Get(),
        &token);
    // No second window: links meant for one go to the system's default handler.
    view_->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              const std::string address = takeText(uri);
              // Tells WebView2 that the request has been dealt with, so it opens no window itself,
              // whatever becomes of the address.
              args->put_Handled(TRUE);
              // The page gets no word of a refused or failed opening: the text is dropped.
              std::string ignored;
              open_in_default_handler_impl(address, &ignored);
              return S_OK;
            })
            .Get(),
        &token);
    // The page asks for no device, location or notification: every such request is refused.
    view_->add_PermissionRequested(
        handler<ICoreWebView2PermissionRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
              args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
              return S_OK;
            })
            .Get(),
        &token);
    ComPtr<ICoreWebView2_4> withDownloads;
    if (SUCCEEDED(view_.As(&withDownloads))) {
      withDownloads->add_DownloadStarting(
          handler<ICoreWebView2DownloadStartingEventHandler>(
              [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
                // Cancel stops the transfer; Handled also keeps the web view's own download panel
                // from appearing.
                args->put_Cancel(TRUE);
                args->put_Handled(TRUE);
                return S_OK;
              })
              .Get(),
          &token);
    }
    // Empty when navigate_impl has not been called yet; it then navigates by itself, as view_ is
    // set by now.
    if (!pendingAddress_.empty()) view_->Navigate(pendingAddress_.c_str());
  }

  // Answers every request that matches the two filters. The application scheme is served from
  // origin_; anything else goes through routeEndpointRequest, which sorts it into refused,
  // message, stream or unknown. Exceptions from the origin and stream handlers are caught here and
  // become error answers.
  HRESULT onResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(&request))) return S_OK;
    // Null at first, so that a getter that fails leaves an empty text instead of a stray pointer.
    LPWSTR rawUri = nullptr;
    LPWSTR rawMethod = nullptr;
    request->get_Uri(&rawUri);
    request->get_Method(&rawMethod);
    const std::string uri = takeText(rawUri);
    const std::string method = takeText(rawMethod);
    // The "://" is part of the comparison, so a scheme whose name merely begins with the
    // application's does not match.
    if (uri.starts_with(std::string(kAppScheme) + "://")) {
      std::optional<OriginAnswer> answer;
      try {
        if (origin_) answer = origin_(pathOf(uri));
      } catch (...) {
        answer.reset();
      }
      // A missing handler, a handler without an answer and one that threw all end here.
      if (!answer) {
        respond(args, 500, "text/plain; charset=utf-8", "fichier indisponible");
      } else {
        respond(args, 200, answer->contentType,
                std::string(answer->bytes.begin(), answer->bytes.end()), answer->contentPolicy);
      }
      return S_OK;
    }

    // Stays without a value when the request has no Origin header, which routeEndpointRequest can
    // thus tell from an empty one. When set, it points into originText, which must stay unchanged
    // until the routing is done.
    std::optional<std::string_view> origin;
    std::string originText;
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    BOOL hasOrigin = FALSE;
    if (SUCCEEDED(request->get_Headers(&headers)) &&
        SUCCEEDED(headers->Contains(L"Origin", &hasOrigin)) && hasOrigin) {
      LPWSTR value = nullptr;
      if (SUCCEEDED(headers->GetHeader(L"Origin", &value))) {
        originText = takeText(value);
        origin = originText;
      }
    }
    const EndpointTarget target = routeEndpointRequest(method, uri, origin);
    if (target.route == EndpointRoute::refused) {
      respond(args, 403, "text/plain; charset=utf-8", "origine refusée");
      return S_OK;
    }
    if (target.route == EndpointRoute::message) {
      std::string message;
      ComPtr<IStream> body;
      if (SUCCEEDED(request->get_Content(&body)) && body) {
        char chunk[16384];
        ULONG got = 0;
        // Reads up to 16384 bytes at a time until a read fails or brings nothing. A short read
        // reports S_FALSE, which still counts as success, so the loop goes by the byte count.
        while (SUCCEEDED(body->Read(chunk, sizeof chunk, &got)) && got > 0) {
          // Checked before appending, so the message never grows past the limit: exactly 16777216
          // bytes pass, one more empties it and the rest is not read.
          if (message.size() + got > kMaxMessage) {
            message.clear();  // answered by the bridge as an unreadable message
            break;
          }
          message.append(chunk, got);
        }
      }
      // The answer may come after this method has returned. The deferral makes WebView2 wait for
      // it; without one, the request would go on with no response set.
      ComPtr<ICoreWebView2Deferral> deferral;
      args->GetDeferral(&deferral);
      // Holds a reference to the event arguments, which the web view only lends for the duration
      // of the call.
      ComPtr<ICoreWebView2WebResourceRequestedEventArgs> kept = args;
      deliverEndpointMessage(messages_, message, [this, kept, deferral](EndpointAnswer answer) {
        respond(kept.Get(), answer.status, answer.contentType, answer.body);
        // Only after the response is set: completing the deferral lets the request proceed with
        // what the arguments then hold.
        if (deferral) deferral->Complete();
      });
      return S_OK;
    }
    if (target.route == EndpointRoute::stream && streams_) {
      std::shared_ptr<ByteQueue> queue;
      try {
        queue = streams_(target.streamName);
      } catch (...) {
        queue.reset();
      }
      // No queue means that the name leads to no stream; the request then falls through to the 404
      // below.
      if (queue) {
        ComPtr<IStream> stream;
        // The stream now owns the queue, and the response takes its own reference to the stream.
        // If no response can be made, the local reference is the last one and its release closes
        // the queue.
        stream.Attach(new QueueStream(std::move(queue)));
        respondWithStream(args, 200, "application/octet-stream", stream.Get());
        return S_OK;
      }
    }
    respond(args, 404, "text/plain; charset=utf-8", "adresse inconnue");
    return S_OK;
  }

  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
               const std::string& contentType, const std::string& body,
               const std::string& policy = {}) {
    ComPtr<IStream> stream;
    // The memory stream copies the bytes, so `body` may be a temporary.
    stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                    static_cast<UINT>(body.size())));
    respondWithStream(args, status, contentType, stream.Get(), policy);
  }

  // Answers reach the page only with the application origin allowed: the endpoint is another
  // origin than the page's.
  void respondWithStream(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                         const std::string& contentType, IStream* stream,
                         const std::string& policy = {}) {
    if (!environment_) return;
    // Header lines are joined by CRLF with none at the end. The values go in as they are, so
    // neither the content type nor the policy may contain a line break.
    const std::wstring headers = L"Content-Type: " + wide(contentType) +
                                 L"\r\nAccess-Control-Allow-Origin: " + wide(kAppOrigin) +
                                 L"\r\nCache-Control: no-store" +
                                 (policy.empty() ? L"" : L"\r\nContent-Security-Policy: " + wide(policy));
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment_->CreateWebResourceResponse(stream, status, L"", headers.c_str(),
                                                          &response))) {
      // If no response could be created, none is set.
      args->put_Response(response.Get());
    }
  }

  void resize() {
    // WM_SIZE arrives before the controller exists and may arrive while CreateWindowExW has not
    // yet returned, when window_ is still null.
    if (!controller_ || window_ == nullptr) return;
    RECT bounds;
    GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
  }

  // Takes the whole queue in one swap and runs it in order without the lock, so a task may itself
  // call dispatch_impl; what it adds waits for its own message. Three quick posts can thus be
  // served by the first message, and the other two find the queue empty.
  void runTasks() {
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

  // Finds the engine through the window's user data. WM_NCCREATE carries the pointer given to
  // CreateWindowExW and still goes on to DefWindowProcW, whose answer allows the creation to
  // continue.
  static LRESULT CALLBACK onDispatcherMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<CREATESTRUCTW*>(l);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* engine = reinterpret_cast<WebView2Engine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kRunTask && engine != nullptr) {
      engine->runTasks();
      return 0;
    }
    return DefWindowProcW(window, message, w, l);
  }

  static LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<CREATESTRUCTW*>(l);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    // Null for messages sent before WM_NCCREATE, such as WM_GETMINMAXINFO; those get the default
    // handling.
    auto* engine = reinterpret_cast<WebView2Engine*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (engine != nullptr) {
      switch (message) {
        case WM_SIZE:
          engine->resize();
          return 0;
        case WM_DESTROY:
          // Cleared here, however the window came to be closed, so that fail, terminate_impl and
          // the destructor do not destroy it a second time.
          engine->window_ = nullptr;
          PostQuitMessage(0);
          return 0;
        default:
          break;
      }
    }
    return DefWindowProcW(window, message, w, l);
  }

  EngineSettings settings_;
  HWND dispatcher_ = nullptr;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  // Has to stay loaded as long as COM objects obtained through it exist.
  HMODULE loader_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::vector<std::wstring> scripts_;
  // The address last given to navigate_impl, kept for a view that does not exist yet.
  std::wstring pendingAddress_;
  std::string allowedOrigin_;
  // Empty as long as nothing has failed; run_impl derives its result from that.
  std::string failure_;
  OriginHandler origin_;
  MessageHandler messages_;
  StreamHandler streams_;
  // Guards tasks_ only; the other members are not locked and belong to the window's thread.
  std::mutex tasksLock_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace

// Prepares COM on the calling thread and builds the engine there. Its windows belong to that
// thread, so the message loop must run on it too. RPC_E_CHANGED_MODE means that COM already runs
// on the thread in another mode, which is not treated as a failure here.
std::unique_ptr<Engine> makePlatformEngine(const EngineSettings& settings, std::string* error) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
    if (error) *error = "COM cannot start (" + hresultText(com) + ")";
    return nullptr;
  }
  return std::make_unique<WebView2Engine>(settings);
}

// Only an application failure points to the runtime's download page; any other kind is reported as
// a configuration problem. The technical detail is appended unchanged to either text.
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
  // Without an owner window, since the main window may never have existed; the foreground flag
  // keeps the box from opening behind other programs.
  MessageBoxW(nullptr, wide(text).c_str(), L"velmo", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace velmo::host
