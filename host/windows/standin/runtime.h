#pragma once
// The stand-in WebView2 runtime's shared state: the UI thread's hidden window (completions and
// events reach the engine from it, later than the call that caused them, as with the real
// runtime), the registered schemes, the web view's handlers and the scenario's options.
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stubs.h"
#include "trace.h"

namespace velmo::standin {

using Microsoft::WRL::ComPtr;

// IUnknown for a stub chain: answers every interface of the chain.
template <typename Stub>
class Object : public Stub {
 public:
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || Stub::answers(iid)) {
      *out = static_cast<Stub*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

template <typename T, typename... Arguments>
ComPtr<T> make(Arguments&&... arguments) {
  ComPtr<T> made;
  made.Attach(new T(std::forward<Arguments>(arguments)...));
  return made;
}

struct Scheme {
  std::string name;
  std::vector<std::string> allowedOrigins;
  bool hasAuthority = true;
};

struct Header {
  std::string name;
  std::string value;
};

/// A request the page makes, as the scenario plays it.
struct Fetch {
  std::string name;
  std::string method = "GET";
  std::string url;
  std::string origin;  // empty: a request without Origin (a navigation, an image)
  std::vector<Header> headers;
  std::string body;
  // The outcome.
  bool done = false;
  std::string failure;
  int status = 0;
  std::vector<Header> responseHeaders;
  std::string text;  // the body, kept when small
  std::uint64_t size = 0;
  std::uint32_t fnv = 2166136261u;
  bool rewound = true;
};

struct Response {
  IStream* content = nullptr;  // a reference of its own
  int status = 0;
  std::vector<Header> headers;
};

class WebView;

struct Runtime {
  HWND hidden = nullptr;
  HWND parent = nullptr;
  std::string scenarioPath;
  std::vector<Scheme> schemes;
  ComPtr<ICoreWebView2Environment> environment;
  WebView* view = nullptr;
  ComPtr<IUnknown> viewKeeper;
  ComPtr<ICoreWebView2Controller> controller;
  // Scenario options.
  bool strictStartScripts = false;
  bool controllerFails = false;
  bool hideOriginHeader = false;
  std::string availableVersion = "140.0.3485.54";  // newer than the SDK's target
};

Runtime& runtime();
/// Runs `task` on the UI thread, after what is already queued.
void post(std::function<void()> task);
/// Runs `task` on the UI thread and waits for it (a call to an object of the UI thread's
/// apartment from another thread, as COM marshals it).
void runOnUiAndWait(std::function<void()> task);
std::string lowercase(std::string text);
std::string originOf(const std::string& url);
std::string schemeOf(const std::string& url);
bool wildcardMatch(std::string_view pattern, std::string_view text);
const std::string* findHeader(const std::vector<Header>& headers, const std::string& name);

/// Raises WebResourceRequested for one request, then hands the engine's answer (or nothing)
/// to `done`, on the UI thread.
void raiseResourceRequest(const std::string& method, const std::string& url,
                          const std::vector<Header>& headers, const std::string& body,
                          std::function<void(std::shared_ptr<Response>)> done);
/// The page's request: allowed origins, the preflight, the request, CORS, the body.
void startFetch(std::shared_ptr<Fetch> fetch, std::function<void()> finished);

/// Starts the scenario once the application's document has loaded.
void startScenario();
void loadScenarioOptions();
/// The scenario step named `name` completed (a fetch, a ping).
void stepFinished();

/// The web view's events, raised by the scenario.
class WebView;
bool raiseNavigationStarting(const std::string& url, bool userInitiated);
void raiseNewWindow(const std::string& url);
void raisePermission(COREWEBVIEW2_PERMISSION_KIND kind, const std::string& url);
ComPtr<IUnknown> makeEnvironment();

}  // namespace velmo::standin
