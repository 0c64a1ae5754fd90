// The stand-in's exported functions (the loader's), the UI thread's hidden window, and helpers.
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "view.h"

namespace velmo::standin {
namespace {

// Carries no data: the message only says that the queue below may hold work.
constexpr UINT kRunTasks = WM_APP + 7;
std::mutex tasksLock;
// Guarded by tasksLock, since post is called from the reader thread as well as from the UI thread.
std::deque<std::function<void()>> tasks;

// Drains the whole queue, including tasks queued by the tasks it runs. One message can therefore
// serve several posts, and the messages left over find the queue empty and return.
void runTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard guard(tasksLock);
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    // Runs with tasksLock released, so that a task may itself call post without locking the mutex
    // twice.
    task();
  }
}

LRESULT CALLBACK onHiddenMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kRunTasks) {
    runTasks();
    return 0;
  }
  // The default handling also answers the messages sent during creation, without which
  // CreateWindowExW would fail.
  return DefWindowProcW(window, message, w, l);
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Copies the registered custom schemes into runtime().schemes, where startFetch looks them up.
// Options that are null or lack the Options4 interface register nothing.
void readSchemes(ICoreWebView2EnvironmentOptions* options) {
  ComPtr<ICoreWebView2EnvironmentOptions4> withSchemes;
  if (options == nullptr || FAILED(options->QueryInterface(IID_PPV_ARGS(&withSchemes)))) return;
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
  if (FAILED(withSchemes->GetCustomSchemeRegistrations(&count, &registrations))) return;
  for (UINT32 i = 0; i < count; ++i) {
    Scheme scheme;
    LPWSTR name = nullptr;
    registrations[i]->get_SchemeName(&name);
    scheme.name = narrow(name);
    CoTaskMemFree(name);
    UINT32 originCount = 0;
    LPWSTR* origins = nullptr;
    if (SUCCEEDED(registrations[i]->GetAllowedOrigins(&originCount, &origins))) {
      for (UINT32 j = 0; j < originCount; ++j) {
        scheme.allowedOrigins.push_back(narrow(origins[j]));
        // Ownership has passed to this function: each origin string is freed, then the array that
        // held them, and further down each registration is released before its array is freed.
        CoTaskMemFree(origins[j]);
      }
      CoTaskMemFree(origins);
    }
    BOOL authority = FALSE;
    registrations[i]->get_HasAuthorityComponent(&authority);
    scheme.hasAuthority = authority;
    std::string list;
    for (const auto& origin : scheme.allowedOrigins)
      list += (list.empty() ? "" : ",") + quoted(origin);
    // Recorded before the push below, which moves the scheme's strings away.
    record("scheme-registered",
           "\"scheme\":" + quoted(scheme.name) + ",\"allowedOrigins\":[" + list + "]");
    runtime().schemes.push_back(std::move(scheme));
    registrations[i]->Release();
  }
  CoTaskMemFree(registrations);
}

}  // namespace

// The state is created on first use and never deleted, so no static destructor takes it away while
// the detached reader thread may still run.
Runtime& runtime() {
  static Runtime* state = new Runtime();
  return *state;
}

// Queues a task for the thread that owns the hidden window and returns at once. The task is pushed
// before the message is sent, so the message can't arrive ahead of its work.
void post(std::function<void()> task) {
  {
    std::lock_guard guard(tasksLock);
    tasks.push_back(std::move(task));
  }
  PostMessageW(runtime().hidden, kRunTasks, 0, 0);
}

// Must be called from a thread other than the UI thread: there the wait would block the very
// message loop that has to run the task.
void runOnUiAndWait(std::function<void()> task) {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  post([&] {
    task();
    // Notifying under the lock matters: the waiter can't return and destroy these stack variables
    // until the guard is released, after notify_one is finished.
    std::lock_guard guard(lock);
    done = true;
    changed.notify_one();
  });
  std::unique_lock guard(lock);
  changed.wait(guard, [&] { return done; });
}

std::string lowercase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string schemeOf(const std::string& url) {
  const std::size_t colon = url.find(':');
  return colon == std::string::npos ? std::string() : url.substr(0, colon);
}

std::string originOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

// Matches the whole text, ignoring case: '*' stands for any run of characters, even none, and '?'
// for exactly one. For "a*c" and "abbc" the star tries "bbc", "bc" and then "c", which matches.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (wildcardMatch(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() != '?' && std::tolower(static_cast<unsigned char>(pattern.front())) !=
                                    std::tolower(static_cast<unsigned char>(text.front()))) {
    return false;
  }
  return wildcardMatch(pattern.substr(1), text.substr(1));
}

// Returns the first header of that name in any case, or null. The pointer leads into the vector,
// so it holds only while the vector is alive and unchanged.
const std::string* findHeader(const std::vector<Header>& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (lowercase(header.name) == lowercase(name)) return &header.value;
  }
  return nullptr;
}

}  // namespace velmo::standin

using namespace velmo::standin;

// Sets up the trace, the hidden window and the schemes at once, but reports the environment from a
// posted task, so the caller's thread must pump messages to receive it.
STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  (void)browserFolder;
  openTrace(environmentValue("VELMO_STANDIN_LOG"));
  setUiThread();
  loadScenarioOptions();
  call("CreateCoreWebView2EnvironmentWithOptions",
       "\"userDataFolder\":" + quoted(narrow(userDataFolder)));
  if (done == nullptr) return E_POINTER;
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = onHiddenMessage;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"velmo.standin";
  // The result isn't checked: registering again fails but leaves the first class usable, and a
  // class that is really missing shows as a failed window below.
  RegisterClassExW(&type);
  // A message-only window belongs to the calling thread, which is what makes that thread run the
  // posted tasks.
  runtime().hidden = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, type.hInstance, nullptr);
  if (runtime().hidden == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  readSchemes(options);
  LPWSTR target = nullptr;
  if (options != nullptr && SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&target))) {
    record("target-version", "\"version\":" + quoted(narrow(target)));
    CoTaskMemFree(target);
  }
  // Holds a reference to the handler until the posted task has invoked it, after this function has
  // returned.
  ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> kept = done;
  post([kept] {
    ComPtr<IUnknown> made = makeEnvironment();
    made.As(&runtime().environment);
    kept->Invoke(S_OK, runtime().environment.Get());
  });
  return S_OK;
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserFolder, LPWSTR* version) {
  (void)browserFolder;
  if (version == nullptr) return E_POINTER;
  // Loaded here too, because a caller may ask for the version before it creates an environment.
  loadScenarioOptions();
  *version = copyForCaller(runtime().availableVersion);
  return S_OK;
}

// Sets -1, 0 or 1. "1.2" against "1.10" gives -1, as 2 is less than 10 as a number. A part that
// has run out reads as 0, so "1" equals "1.0".
STDAPI CompareBrowserVersions(PCWSTR first, PCWSTR second, int* result) {
  if (first == nullptr || second == nullptr || result == nullptr) return E_POINTER;
  // Dotted numbers, compared part by part.
  const wchar_t* a = first;
  const wchar_t* b = second;
  *result = 0;
  while (*a != 0 || *b != 0) {
    const unsigned long x = std::wcstoul(a, const_cast<wchar_t**>(&a), 10);
    const unsigned long y = std::wcstoul(b, const_cast<wchar_t**>(&b), 10);
    if (x != y) {
      *result = x < y ? -1 : 1;
      return S_OK;
    }
    if (*a == L'.') ++a;
    if (*b == L'.') ++b;
    // Stops at a suffix such as " beta", which is left out of the comparison. It also keeps the
    // loop from spinning on text that wcstoul can't consume.
    if ((*a != 0 && !iswdigit(*a)) || (*b != 0 && !iswdigit(*b))) break;
  }
  return S_OK;
}
