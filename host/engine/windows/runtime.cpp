// The Windows backend's runtime: the environment's options (the host's two schemes), the
// environment, the controller and the web view's settings and events.
#include <vector>

#include "engine/windows/webview2_engine.h"

namespace velmo::host::windows {
namespace {

// Describes one custom scheme to WebView2. The name and origins are fixed by the constructor: the
// setters either report success and change nothing or answer E_NOTIMPL, so the getters keep giving
// the same answers for the object's whole life.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::wstring name, std::vector<std::wstring> allowedOrigins)
      : name_(std::move(name)), allowedOrigins_(std::move(allowedOrigins)) {}
  // The caller gets its own CoTaskMemAlloc copy to free. copyForCaller gives null when memory runs
  // out, which becomes E_OUTOFMEMORY here.
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = copyForCaller(name_);
    return *name != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // TRUE makes pages of this scheme a secure context, as https pages are, so web features reserved
  // for such contexts work there.
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return S_OK; }
  // The array and each text in it are separate CoTaskMemAlloc blocks that pass to the caller. For
  // one origin, count is 1 and the array holds a single pointer to a copy of that text.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = static_cast<UINT32>(allowedOrigins_.size());
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR) * allowedOrigins_.size()));
    // A null array is an error only when there were origins to put in it; an empty list succeeds
    // with count 0.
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
  // Requests that carry an Origin (module scripts, fetch, every POST) reach a custom scheme only
  // from its allowed origins, its own included: both schemes allow the application's origin,
  // and only it.
  EnvironmentOptions() {
    // Attach takes over the reference a ComObject is born with (its count starts at 1). Plain
    // assignment would add a second one and the object would never be deleted.
    schemes_.Attach(new SchemeRegistration(wide(kAppScheme), {wide(kAppOrigin)}));
    endpoint_.Attach(new SchemeRegistration(wide(kEndpointScheme), {wide(kAppOrigin)}));
  }
  // Null with S_OK means no value is set, so the runtime keeps its default.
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
  // The same constant is what runtimeIsRecentEnough compares the installed version with, so the
  // check and the environment ask for the same minimum.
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
  // The array passes to the caller along with one reference on each registration. It is allocated
  // before any AddRef, so running out of memory leaves the reference counts untouched.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
    *count = 2;
    *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * 2));
    if (*registrations == nullptr) return E_OUTOFMEMORY;
    (*registrations)[0] = schemes_.Get();
    (*registrations)[1] = endpoint_.Get();
    // The caller releases each pointer it received; without these two calls it would be releasing
    // the references that schemes_ and endpoint_ hold.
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

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

using AvailableVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
using CompareVersions = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, int*);

}  // namespace

// A runtime that is there but older than what the engine uses is told apart from a missing one.
bool WebView2Engine::runtimeIsRecentEnough(std::string* error) {
  // Both functions are looked up in the loader library, so loader_ has to be loaded before this
  // runs.
  const auto available = reinterpret_cast<AvailableVersion>(reinterpret_cast<void*>(
      GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString")));
  const auto compare = reinterpret_cast<CompareVersions>(
      reinterpret_cast<void*>(GetProcAddress(loader_, "CompareBrowserVersions")));
  if (available == nullptr || compare == nullptr) return true;  // the environment will tell
  LPWSTR version = nullptr;
  // The null folder asks for the runtime installed on the machine. A failure and a null version
  // are both read as no runtime.
  if (FAILED(available(nullptr, &version)) || version == nullptr) {
    if (error) *error = "the WebView2 runtime is not installed";
    return false;
  }
  const std::string installed = takeText(version);
  int order = 0;
  // order is negative when the installed version is the older one: with 119 installed and 120
  // wanted it is -1 and the start is refused. An equal or newer version passes, and so does a
  // comparison that itself fails.
  if (SUCCEEDED(compare(wide(installed).c_str(), CORE_WEBVIEW_TARGET_PRODUCT_VERSION, &order)) &&
      order < 0) {
    if (error) {
      *error = "the WebView2 runtime " + installed + " is older than " +
               narrow(CORE_WEBVIEW_TARGET_PRODUCT_VERSION) + "; update it";
    }
    return false;
  }
  return true;
}

// Returning true means only that creation was accepted. The environment arrives in a later
// callback, which asks for the controller, whose callback runs setUpView. Errors known before
// returning go to error; those met in the callbacks go through fail.
bool WebView2Engine::startEnvironment(std::string* error) {
  loader_ = LoadLibraryW(L"WebView2Loader.dll");
  const auto create =
      loader_ != nullptr ? reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
                               GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")))
                         : nullptr;
  // Null covers both a library that did not load and one without this export.
  if (create == nullptr) {
    if (error) *error = "WebView2Loader.dll is missing beside velmo.exe";
    return false;
  }
  // Checked before creation so that an outdated runtime gets its own message instead of a bare
  // error code.
  if (!runtimeIsRecentEnough(error)) return false;
  ComPtr<ICoreWebView2EnvironmentOptions> options;
  options.Attach(new EnvironmentOptions());
  const HRESULT started = create(
      nullptr, wide(settings_.dataDirectory).c_str(), options.Get(),
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [this](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            // S_OK although creation failed: fail has already recorded the reason and closed the
            // window, so nothing is left for the runtime to handle.
            if (FAILED(result) || environment == nullptr) {
              fail("the WebView2 runtime cannot start (" + hresultText(result) + ")");
              return S_OK;
            }
            // The pointer is only lent for the duration of the callback; assigning it to the
            // ComPtr adds the reference that keeps the environment alive.
            environment_ = environment;
            return environment_->CreateCoreWebView2Controller(
                window_, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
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

// A renderer that ended or hangs leaves a blank page: the page is loaded again. The browser
// process gone, the web view is dead: the window closes with the failure told to the user.
void WebView2Engine::watchProcesses() {
  EventRegistrationToken token;
  view_->add_ProcessFailed(
      handler<ICoreWebView2ProcessFailedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              fail("the WebView2 runtime's browser process ended");
            } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                       kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
              // Reloaded from the dispatcher, after the event has returned. view_ is tested again
              // because it may be gone by the time this runs. Other kinds of process failure are
              // left alone.
              dispatch([this] {
                if (view_) view_->Reload();
              });
            }
            return S_OK;
          })
          .Get(),
      &token);
}

// The reason is stored before DestroyWindow, which sends its messages to the window procedure
// before returning; code run by them already finds failure_ set.
void WebView2Engine::fail(std::string why) {
  failure_ = std::move(why);
  if (window_ != nullptr) DestroyWindow(window_);
}

// Only queues the script. registerStartScripts takes the list as it stands when setUpView calls
// it, so scripts have to be added before then.
void WebView2Engine::add_start_script_impl(std::string source, bool atStart) {
  // WebView2 runs these in every document whatever its origin: the scripts check theirs.
  if (!atStart) {
    // The line break before the closing brackets matters: a source ending in a // comment would
    // otherwise swallow them.
    source = "document.addEventListener('DOMContentLoaded', () => {\n" + source + "\n})";
  }
  scripts_.push_back(wide(source));
}

void WebView2Engine::navigate_impl(const std::string& url) {
  allowedOrigin_ = originOf(url);
  pendingAddress_ = wide(url);
  if (view_ && scriptsPending_ == 0) view_->Navigate(pendingAddress_.c_str());
}

// Start scripts are registered asynchronously: a document created before a registration
// completed runs without that script (the bridge), so the first navigation waits for the last.
void WebView2Engine::registerStartScripts() {
  // The full count is set before the first request, so no completion can bring it to zero while
  // others are still to be asked. With three scripts it goes 3, 2, 1, 0 and the third completion
  // navigates.
  scriptsPending_ = scripts_.size();
  if (scriptsPending_ == 0) {
    // No address yet means navigate_impl has not been given one; with the count at zero it will
    // navigate by itself when called.
    if (!pendingAddress_.empty()) view_->Navigate(pendingAddress_.c_str());
    return;
  }
  for (const auto& script : scripts_) {
    const HRESULT asked = view_->AddScriptToExecuteOnDocumentCreated(
        script.c_str(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
            [this](HRESULT result, LPCWSTR) -> HRESULT {
              // A failed registration returns without lowering the count, so the remaining
              // completions cannot reach zero and load a page that lacks a script.
              if (FAILED(result)) {
                fail("a start script cannot be registered (" + hresultText(result) + ")");
                return S_OK;
              }
              if (scriptsPending_ > 0 && --scriptsPending_ == 0 && !pendingAddress_.empty()) {
                view_->Navigate(pendingAddress_.c_str());
              }
              return S_OK;
            })
            .Get());
    if (FAILED(asked)) {
      fail("a start script cannot be registered (" + hresultText(asked) + ")");
      return;
    }
  }
}

// Runs once the controller exists. Filters and event handlers go in before registerStartScripts,
// which may navigate at once: the first page is itself a request for onResource to answer and a
// navigation to be checked.
void WebView2Engine::setUpView() {
  controller_->get_CoreWebView2(&view_);
  if (!view_) {
    fail("the web view cannot be created");
    return;
  }
  ComPtr<ICoreWebView2Settings> viewSettings;
  if (SUCCEEDED(view_->get_Settings(&viewSettings))) {
    viewSettings->put_AreDevToolsEnabled(FALSE);
    viewSettings->put_IsZoomControlEnabled(FALSE);
    viewSettings->put_AreHostObjectsAllowed(FALSE);
    // The page reaches the host through requests to the endpoint scheme, so web messages and host
    // objects stay off.
    viewSettings->put_IsWebMessageEnabled(FALSE);
    viewSettings->put_IsStatusBarEnabled(FALSE);
  }
  ComPtr<ICoreWebView2Controller4> dropping;
  // Runtimes without this newer interface skip the setting and the set-up goes on.
  if (SUCCEEDED(controller_.As(&dropping))) dropping->put_AllowExternalDrop(TRUE);
  resize();
  controller_->put_IsVisible(TRUE);
  controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

  // Requests of every source (documents, workers) where the runtime can say so; the older form
  // covers the documents' requests only.
  ComPtr<ICoreWebView2_22> withSourceKinds;
  // The result is not checked: on failure the pointer stays null, and the loop below tests it.
  view_.As(&withSourceKinds);
  for (std::string_view scheme : {kAppScheme, kEndpointScheme}) {
    const std::wstring filter = wide(scheme) + L"://*";
    // Falls back to the older filter both when the interface is absent and when the newer call
    // fails.
    if (!withSourceKinds ||
        FAILED(withSourceKinds->AddWebResourceRequestedFilterWithRequestSourceKinds(
            filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
            COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL))) {
      view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
  }
  // The token is not kept, so the handler is not unregistered here. It holds a bare this: the
  // engine has to outlive the view's events.
  EventRegistrationToken token;
  view_->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return onResource(args);
          })
          .Get(),
      &token);
  watchNavigation();
  watchProcesses();
  registerStartScripts();
}

}  // namespace velmo::host::windows
