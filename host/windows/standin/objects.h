/*
 * Fakes the small WebView2 objects that a host receives in its event handlers or asks the web view
 * for. Each interface method first records its call in the trace, then reads or writes plain
 * public fields. The code raising an event fills those fields, invokes the handlers and reads the
 * decisions back from the same object. Objects are created with make and counted by reference, and
 * strings go out as copies for the caller. Events that can be answered later hand out a Deferral,
 * whose callback carries the work on.
 */
#pragma once
// The stand-in's small objects (objects.cpp).
#include <shlwapi.h>

#include "runtime.h"

namespace velmo::standin {

// Accepts the host's settings; all but one setter only leave a line in the trace.
class Settings final : public Object<Stub_ICoreWebView2Settings> {
 public:
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override;
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override;
  // Starts as TRUE, so web messages count as enabled unless the host turns them off.
  BOOL webMessages = TRUE;
};

// A read-only view of one request's headers, made anew by Request::get_Headers.
class RequestHeaders final : public Object<Stub_ICoreWebView2HttpRequestHeaders> {
 public:
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override;
  std::vector<Header> headers;
};

// What a handler sees of a request. raiseResourceRequest fills the fields before any handler runs.
class Request final : public Object<Stub_ICoreWebView2WebResourceRequest> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_Content(IStream** value) override;
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** value) override;
  // Held as narrow strings and converted on each get; an empty body means that the request has
  // none.
  std::string uri, method, body;
  std::vector<Header> headers;
};

// The host's answer to a request. The pipeline casts the interface pointer it gets back to this
// class, so an answer of any other class must not be passed to put_Response.
class ResponseObject final : public Object<Stub_ICoreWebView2WebResourceResponse> {
 public:
  ~ResponseObject() override;
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override;
  // Its content is a raw stream pointer that may be null; this object holds one reference and
  // gives it up in the destructor.
  Response response;
};

// Lets a handler answer after it has returned; it can be completed once.
class Deferral final : public Object<Stub_ICoreWebView2Deferral> {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override;
  // Atomic because Complete may be called on a different thread from the one that raised the
  // event.
  std::atomic<bool> completed{false};
  // Set only after the handlers have returned, and only if the deferral is still open by then.
  std::function<void()> onComplete;
};

// Carries one request through all of the view's handlers, and the answer back. The pipeline keeps
// it alive until the answer has been collected.
class ResourceArgs final : public Object<Stub_ICoreWebView2WebResourceRequestedEventArgs2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** value) override;
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** value) override;
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** value) override;
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* value) override;
  HRESULT STDMETHODCALLTYPE
  get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* value) override;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  // Null means that no handler answered, which the pipeline passes on as a missing answer.
  ComPtr<ICoreWebView2WebResourceResponse> response;
  // Created by the first GetDeferral. While it is null, the answer is collected without waiting
  // for a Complete.
  ComPtr<Deferral> deferral;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
};

// One navigation about to start, which a handler may stop by setting cancel.
class NavigationArgs final : public Object<Stub_ICoreWebView2NavigationStartingEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override;
  std::string uri;
  BOOL userInitiated = FALSE;
  // Navigation goes ahead unless a handler says otherwise.
  BOOL cancel = FALSE;
};

// A page's request for a new window; handled tells the raising code whether the host took care of
// it.
class NewWindowArgs final : public Object<Stub_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override;
  std::string uri;
  BOOL handled = FALSE;
};

// A page's request for a permission; the handler's answer is left in state.
class PermissionArgs final : public Object<Stub_ICoreWebView2PermissionRequestedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* value) override;
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* value) override;
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override;
  std::string uri;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION;
  // Stays at the default when no handler decides, which differs from both allow and deny.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

// Reports a failed process, by default an exited render process; set kind before raising the event
// to report another.
class ProcessFailedArgs final : public Object<Stub_ICoreWebView2ProcessFailedEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE
  get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
    call("ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind");
    *value = kind;
    return S_OK;
  }
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
};

// The download behind a DownloadArgs, reduced to its address.
class DownloadOperation final : public Object<Stub_ICoreWebView2DownloadOperation> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
    call("ICoreWebView2DownloadOperation::get_Uri");
    *value = copyForCaller(uri);
    return S_OK;
  }
  std::string uri;
};

// A download about to start: handlers may cancel it, move its target file, or take a deferral and
// decide later.
class DownloadArgs final : public Object<Stub_ICoreWebView2DownloadStartingEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** value) override {
    call("ICoreWebView2DownloadStartingEventArgs::get_DownloadOperation");
    operation.CopyTo(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    call("ICoreWebView2DownloadStartingEventArgs::put_Cancel",
         "\"value\":" + std::to_string(value));
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* value) override {
    call("ICoreWebView2DownloadStartingEventArgs::get_ResultFilePath");
    *value = copyForCaller(path);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override {
    call("ICoreWebView2DownloadStartingEventArgs::put_ResultFilePath");
    // Replaces the path that get_ResultFilePath returns from now on.
    path = narrow(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    call("ICoreWebView2DownloadStartingEventArgs::put_Handled",
         "\"value\":" + std::to_string(value));
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** value) override {
    call("ICoreWebView2DownloadStartingEventArgs::GetDeferral");
    // One deferral per event, as in ResourceArgs, so asking twice doesn't require two completions.
    if (!deferral) deferral = make<Deferral>();
    deferral.CopyTo(value);
    return S_OK;
  }
  // Made together with the arguments, so a handler never gets a null operation unless this field
  // is replaced.
  ComPtr<DownloadOperation> operation = make<DownloadOperation>();
  ComPtr<Deferral> deferral;
  std::string path;
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
};

}  // namespace velmo::standin
