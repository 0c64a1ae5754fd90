// The stand-in's environment, controller and web view: what the engine calls, answered the way
// the runtime's documentation describes (completions later, on the UI thread).
#include "view.h"

namespace velmo::standin {
namespace {

// Calls that change the window only leave a trace line and succeed, so the log is where their
// effect shows.
class Controller final : public Object<Stub_ICoreWebView2Controller4> {
 public:
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
    call("ICoreWebView2Controller::get_CoreWebView2");
    *value = runtime().view;
    // The caller receives a reference of its own, as COM requires of an out parameter, and
    // releases it independently of the one in viewKeeper.
    if (*value != nullptr) (*value)->AddRef();
    return *value != nullptr ? S_OK : E_UNEXPECTED;
  }
  // Logs the size rather than the position: left 10 and right 810 give a width of 800.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    call("ICoreWebView2Controller::put_Bounds",
         "\"width\":" + std::to_string(bounds.right - bounds.left) +
             ",\"height\":" + std::to_string(bounds.bottom - bounds.top));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    call("ICoreWebView2Controller::put_IsVisible", "\"value\":" + std::to_string(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    call("ICoreWebView2Controller::MoveFocus",
         "\"reason\":" + std::to_string(static_cast<int>(reason)));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    call("ICoreWebView2Controller::NotifyParentWindowPositionChanged");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    call("ICoreWebView2Controller::Close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
    call("ICoreWebView2Controller4::put_AllowExternalDrop", "\"value\":" + std::to_string(value));
    return S_OK;
  }
};

class Environment final : public Object<Stub_ICoreWebView2Environment> {
 public:
  // Returns S_OK before anything exists. The view and controller are made in a posted task, and a
  // planned failure also arrives through the handler, not through this return value.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    call("ICoreWebView2Environment::CreateCoreWebView2Controller");
    if (done == nullptr) return E_INVALIDARG;
    runtime().parent = parent;
    // The task runs after this call has returned, so it needs a reference that keeps the handler
    // alive until then.
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> kept = done;
    post([kept] {
      if (runtime().controllerFails) {
        record("controller-failed");
        kept->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
        return;
      }
      auto view = make<WebView>();
      // The view is stored before the handler runs, because get_CoreWebView2 reads it from here
      // and the handler may ask for it at once. This pointer is raw; viewKeeper holds the
      // reference that keeps the object alive.
      runtime().view = view.Get();
      runtime().viewKeeper = view;
      runtime().controller = make<Controller>();
      kept->Invoke(S_OK, runtime().controller.Get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override {
    call("ICoreWebView2Environment::CreateWebResourceResponse",
         "\"status\":" + std::to_string(status));
    (void)reason;
    auto made = make<ResponseObject>();
    made->response.status = status;
    // The response outlives this call, so it takes its own reference to the stream; a null stream
    // means a response without a body.
    made->response.content = content;
    if (content != nullptr) content->AddRef();
    // "Name: value" lines, separated by CR LF.
    const std::string text = narrow(headers);
    // For "A: 1\r\nB: 2" the first LF is at 5, so the line is "A: 1" once its CR is dropped, and
    // the next starts at 6. The last line has no LF and ends at the text's size, 10; start then
    // becomes 11 and the loop stops.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Only the first colon separates, so "X: a:b" keeps "a:b" as its value. Lines without a
      // colon are skipped.
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        made->response.headers.push_back({line.substr(0, colon), value});
      }
      start = end + 1;
    }
    *response = made.Detach();
    return S_OK;
  }
  // The version comes from the scenario's options when they set one. The string is a fresh copy
  // that the caller owns.
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* value) override {
    call("ICoreWebView2Environment::get_BrowserVersionString");
    *value = copyForCaller(runtime().availableVersion);
    return S_OK;
  }
};

}  // namespace

ComPtr<IUnknown> makeEnvironment() {
  auto environment = make<Environment>();
  ComPtr<IUnknown> unknown;
  // Asks for IUnknown through QueryInterface, which adds a reference; the returned pointer keeps
  // the object alive when the local one goes.
  environment.As(&unknown);
  return unknown;
}

HRESULT WebView::get_Settings(ICoreWebView2Settings** value) {
  call("ICoreWebView2::get_Settings");
  settings.CopyTo(value);
  return S_OK;
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  const std::string text = narrow(script);
  call("ICoreWebView2::AddScriptToExecuteOnDocumentCreated",
       "\"length\":" + std::to_string(text.size()));
  // scriptsAsked rises at once, scriptsRegistered only in the second posted task; the gap between
  // them is what Navigate and loadDocument check. If a script is added and Navigate follows
  // directly, the queue runs first turn, navigation, second turn, so the document is created with
  // 0 of 1 scripts.
  const int id = ++scriptsAsked;
  ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> kept = done;
  // Registration completes later (a round trip to the browser process, here two turns of the
  // loop): a navigation started before then creates its document without the script.
  post([this, id, kept] {
    post([this, id, kept] {
      // Counted before the handler is called, so a navigation started from inside the handler
      // already sees this script as registered.
      ++scriptsRegistered;
      record("start-script-registered", "\"id\":" + std::to_string(id));
      if (kept) kept->Invoke(S_OK, (L"script-" + std::to_wstring(id)).c_str());
    });
  });
  return S_OK;
}

HRESULT WebView::AddWebResourceRequestedFilter(LPCWSTR uri,
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  call("ICoreWebView2::AddWebResourceRequestedFilter", "\"uri\":" + quoted(narrow(uri)));
  filters.push_back({narrow(uri), context, false});
  return S_OK;
}

HRESULT WebView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
  call("ICoreWebView2_22::AddWebResourceRequestedFilterWithRequestSourceKinds",
       "\"uri\":" + quoted(narrow(uri)) + ",\"kinds\":" + std::to_string(static_cast<int>(kinds)));
  // The last member is true only when the filter was added for all source kinds; the older method
  // above always stores false.
  filters.push_back(
      {narrow(uri), context, kinds == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL});
  return S_OK;
}

// Each expansion appends to the list that the raising code walks. A null handler is refused before
// it is stored, since those loops call Invoke without checking. The methods share one token
// counter, so registrations for different events get different values too; a null token is
// accepted and uses up no number.
#define VELMO_STANDIN_EVENT(method, Handler, list)                           \
  HRESULT WebView::method(Handler* handler, EventRegistrationToken* token) { \
    call("ICoreWebView2::" #method);                                         \
    if (handler == nullptr) return E_INVALIDARG;                             \
    list.emplace_back(handler);                                              \
    if (token != nullptr) token->value = nextToken++;                        \
    return S_OK;                                                             \
  }
VELMO_STANDIN_EVENT(add_WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
                    resourceHandlers)
VELMO_STANDIN_EVENT(add_NavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                    navigationHandlers)
VELMO_STANDIN_EVENT(add_NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler,
                    newWindowHandlers)
VELMO_STANDIN_EVENT(add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler,
                    permissionHandlers)
VELMO_STANDIN_EVENT(add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler,
                    processFailedHandlers)
VELMO_STANDIN_EVENT(add_DownloadStarting, ICoreWebView2DownloadStartingEventHandler,
                    downloadHandlers)
VELMO_STANDIN_EVENT(add_WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler,
                    messageHandlers)
#undef VELMO_STANDIN_EVENT

HRESULT WebView::Navigate(LPCWSTR uri) {
  const std::string url = narrow(uri);
  call("ICoreWebView2::Navigate", "\"uri\":" + quoted(url));
  // Strict mode only records the violation; the navigation still goes ahead. loadDocument checks
  // again, since registrations may complete between this call and the document's creation.
  if (scriptsRegistered < scriptsAsked && runtime().strictStartScripts) {
    record("strict-violation",
           "\"what\":\"a navigation started before every start script was "
           "registered\"");
  }
  // The document is created later; the start scripts it gets are those registered by then.
  post([this, url] {
    // A handler that cancels stops here, which leaves documentUrl and the document count as they
    // were.
    if (!raiseNavigationStarting(url, false)) return;
    loadDocument(url);
  });
  return S_OK;
}

HRESULT WebView::Reload() {
  call("ICoreWebView2::Reload");
  // Copied now, so a navigation that runs before the task doesn't change which address is
  // reloaded. It is empty until a first document has been created, and then nothing is loaded.
  // Unlike Navigate, this raises no NavigationStarting.
  const std::string url = documentUrl;
  post([this, url] {
    if (!url.empty()) loadDocument(url);
  });
  return S_OK;
}

void WebView::loadDocument(const std::string& url) {
  const bool complete = scriptsRegistered == scriptsAsked;
  record("document-created", "\"url\":" + quoted(url) +
                                 ",\"startScripts\":" + std::to_string(scriptsRegistered) +
                                 ",\"startScriptsAsked\":" + std::to_string(scriptsAsked) +
                                 ",\"complete\":" + (complete ? "true" : "false"));
  if (!complete && runtime().strictStartScripts) {
    record("strict-violation",
           "\"what\":\"a document was created before every start script was registered\"");
  }
  documentUrl = url;
  // Taken before the fetch starts, so only the first document can start the scenario; later
  // navigations and reloads count up from 1. The callback starts it whatever the status or
  // failure, so a document that failed to load doesn't hold the steps back.
  const bool first = documents++ == 0;
  auto fetch = std::make_shared<Fetch>();
  fetch->name = "document";
  fetch->url = url;
  // The fetch has no origin, as a navigation sends none. The callback holds a shared reference to
  // read the outcome from the same object.
  startFetch(fetch, [fetch, first] {
    record("document-loaded", "\"status\":" + std::to_string(fetch->status) +
                                  ",\"failure\":" + quoted(fetch->failure));
    if (first) startScenario();
  });
}

// Needs the view to exist already. Handlers run one after another on the same arguments before
// this returns, so the result reflects what the last of them left in cancel. The caller loads the
// document only on true.
bool raiseNavigationStarting(const std::string& url, bool userInitiated) {
  WebView* view = runtime().view;
  auto args = make<NavigationArgs>();
  args->uri = url;
  args->userInitiated = userInitiated;
  for (auto& handler : view->navigationHandlers) handler->Invoke(view, args.Get());
  record("navigation-starting",
         "\"url\":" + quoted(url) + ",\"cancelled\":" + (args->cancel ? "true" : "false"));
  return !args->cancel;
}

// No window is opened in either case; whether the engine claimed the request shows only in the
// trace.
void raiseNewWindow(const std::string& url) {
  WebView* view = runtime().view;
  auto args = make<NewWindowArgs>();
  args->uri = url;
  for (auto& handler : view->newWindowHandlers) handler->Invoke(view, args.Get());
  record("new-window",
         "\"url\":" + quoted(url) + ",\"handled\":" + (args->handled ? "true" : "false"));
}

void raisePermission(COREWEBVIEW2_PERMISSION_KIND kind, const std::string& url) {
  WebView* view = runtime().view;
  auto args = make<PermissionArgs>();
  args->uri = url;
  args->kind = kind;
  for (auto& handler : view->permissionHandlers) handler->Invoke(view, args.Get());
  // Read after the handlers have run, so it is the engine's decision, or the initial state if none
  // of them set one.
  record("permission",
         "\"url\":" + quoted(url) + ",\"state\":" + std::to_string(static_cast<int>(args->state)));
}

}  // namespace velmo::standin
