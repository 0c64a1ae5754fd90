// The stand-in's small objects: settings, request headers, requests, responses, deferrals and
// the arguments of the events the engine handles.
#include "objects.h"

namespace velmo::standin {

HRESULT Settings::put_AreDevToolsEnabled(BOOL value) {
  call("ICoreWebView2Settings::put_AreDevToolsEnabled", "\"value\":" + std::to_string(value));
  return S_OK;
}
HRESULT Settings::put_IsZoomControlEnabled(BOOL value) {
  call("ICoreWebView2Settings::put_IsZoomControlEnabled", "\"value\":" + std::to_string(value));
  return S_OK;
}
HRESULT Settings::put_AreHostObjectsAllowed(BOOL value) {
  call("ICoreWebView2Settings::put_AreHostObjectsAllowed", "\"value\":" + std::to_string(value));
  return S_OK;
}
HRESULT Settings::put_IsWebMessageEnabled(BOOL value) {
  call("ICoreWebView2Settings::put_IsWebMessageEnabled", "\"value\":" + std::to_string(value));
  // The one setting this object remembers besides tracing it.
  webMessages = value;
  return S_OK;
}
HRESULT Settings::put_IsStatusBarEnabled(BOOL value) {
  call("ICoreWebView2Settings::put_IsStatusBarEnabled", "\"value\":" + std::to_string(value));
  return S_OK;
}
HRESULT Settings::put_AreDefaultContextMenusEnabled(BOOL value) {
  call("ICoreWebView2Settings::put_AreDefaultContextMenusEnabled",
       "\"value\":" + std::to_string(value));
  return S_OK;
}
HRESULT Settings::put_AreDefaultScriptDialogsEnabled(BOOL value) {
  call("ICoreWebView2Settings::put_AreDefaultScriptDialogsEnabled",
       "\"value\":" + std::to_string(value));
  return S_OK;
}

// The name is matched in any case through findHeader, and the caller receives a copy of its own.
HRESULT RequestHeaders::GetHeader(LPCWSTR name, LPWSTR* value) {
  call("ICoreWebView2HttpRequestHeaders::GetHeader", "\"header\":" + quoted(narrow(name)));
  const std::string* found = findHeader(headers, narrow(name));
  // A missing header is an error here, with *value left unwritten; Contains answers the same
  // question with S_OK and FALSE.
  if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *value = copyForCaller(*found);
  return S_OK;
}
HRESULT RequestHeaders::Contains(LPCWSTR name, BOOL* contains) {
  call("ICoreWebView2HttpRequestHeaders::Contains", "\"header\":" + quoted(narrow(name)));
  *contains = findHeader(headers, narrow(name)) != nullptr;
  return S_OK;
}

HRESULT Request::get_Uri(LPWSTR* value) {
  call("ICoreWebView2WebResourceRequest::get_Uri");
  *value = copyForCaller(uri);
  return S_OK;
}
HRESULT Request::get_Method(LPWSTR* value) {
  call("ICoreWebView2WebResourceRequest::get_Method");
  *value = copyForCaller(method);
  return S_OK;
}
// Every call builds a new stream with its own copy of the body, so readers don't share a position
// and the stream may outlive the request.
HRESULT Request::get_Content(IStream** value) {
  call("ICoreWebView2WebResourceRequest::get_Content");
  *value = nullptr;
  // A request without a body succeeds with a null stream, so callers have to test the pointer as
  // well as the result.
  if (body.empty()) return S_OK;
  *value =
      SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()));
  return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}
// Builds a fresh header object on each call, a snapshot in the original order; later changes to
// the request's headers don't reach it.
HRESULT Request::get_Headers(ICoreWebView2HttpRequestHeaders** value) {
  call("ICoreWebView2WebResourceRequest::get_Headers");
  auto made = make<RequestHeaders>();
  for (const auto& header : headers) {
    // Lets a scenario run as if the runtime didn't show the Origin header to the host. Only the
    // host's view changes: the checks in startFetch use the fetch's own origin.
    if (runtime().hideOriginHeader && lowercase(header.name) == "origin") continue;
    made->headers.push_back(header);
  }
  *value = made.Detach();
  return S_OK;
}

// The object owns one reference to its content stream. Whoever copies the response must add a
// reference for the copy, as raiseResourceRequest does.
ResponseObject::~ResponseObject() {
  if (response.content != nullptr) response.content->Release();
}
HRESULT ResponseObject::get_StatusCode(int* value) {
  call("ICoreWebView2WebResourceResponse::get_StatusCode");
  *value = response.status;
  return S_OK;
}

// Ends a deferred event and lets the pipeline collect the answer.
HRESULT Deferral::Complete() {
  call("ICoreWebView2Deferral::Complete");
  // The atomic exchange lets exactly one call through, even when two threads complete at once;
  // later calls get E_UNEXPECTED.
  if (completed.exchange(true)) return E_UNEXPECTED;
  // Empty when the handler completes before its Invoke has returned. raiseResourceRequest then
  // sees the completed flag and posts the collecting step itself.
  if (onComplete) {
    // Taking the callback out also breaks a reference cycle: the callback holds the event
    // arguments, which hold this deferral, which held the callback.
    auto run = std::move(onComplete);
    post(std::move(run));  // the runtime carries on later, never inside the caller's call
  }
  return S_OK;
}

HRESULT ResourceArgs::get_Request(ICoreWebView2WebResourceRequest** value) {
  call("ICoreWebView2WebResourceRequestedEventArgs::get_Request");
  request.CopyTo(value);
  return S_OK;
}
// Keeps a reference to the answer, replacing an earlier one. The pipeline reads it only after the
// handlers have returned and a pending deferral has completed.
HRESULT ResourceArgs::put_Response(ICoreWebView2WebResourceResponse* value) {
  call("ICoreWebView2WebResourceRequestedEventArgs::put_Response");
  response = value;
  return S_OK;
}
HRESULT ResourceArgs::get_Response(ICoreWebView2WebResourceResponse** value) {
  call("ICoreWebView2WebResourceRequestedEventArgs::get_Response");
  // Hands out null, still with S_OK, while no answer has been set.
  response.CopyTo(value);
  return S_OK;
}
// Repeated calls return the same deferral, so a single Complete ends the event however many times
// it was asked for.
HRESULT ResourceArgs::GetDeferral(ICoreWebView2Deferral** value) {
  call("ICoreWebView2WebResourceRequestedEventArgs::GetDeferral");
  if (!deferral) deferral = make<Deferral>();
  deferral.CopyTo(value);
  return S_OK;
}
HRESULT ResourceArgs::get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* value) {
  call("ICoreWebView2WebResourceRequestedEventArgs::get_ResourceContext");
  *value = context;
  return S_OK;
}
// Answers document for every request, whatever its resource context says.
HRESULT ResourceArgs::get_RequestedSourceKind(
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* value) {
  call("ICoreWebView2WebResourceRequestedEventArgs2::get_RequestedSourceKind");
  *value = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  return S_OK;
}

HRESULT NavigationArgs::get_Uri(LPWSTR* value) {
  call("ICoreWebView2NavigationStartingEventArgs::get_Uri");
  *value = copyForCaller(uri);
  return S_OK;
}
HRESULT NavigationArgs::get_IsUserInitiated(BOOL* value) {
  call("ICoreWebView2NavigationStartingEventArgs::get_IsUserInitiated");
  *value = userInitiated;
  return S_OK;
}
// Reads back what put_Cancel stored last, so a later handler of the same event can see an earlier
// one's decision.
HRESULT NavigationArgs::get_Cancel(BOOL* value) {
  call("ICoreWebView2NavigationStartingEventArgs::get_Cancel");
  *value = cancel;
  return S_OK;
}
HRESULT NavigationArgs::put_Cancel(BOOL value) {
  call("ICoreWebView2NavigationStartingEventArgs::put_Cancel",
       "\"value\":" + std::to_string(value));
  cancel = value;
  return S_OK;
}

HRESULT NewWindowArgs::get_Uri(LPWSTR* value) {
  call("ICoreWebView2NewWindowRequestedEventArgs::get_Uri");
  *value = copyForCaller(uri);
  return S_OK;
}
// Stores the decision for the code that raised the event to read afterwards; nothing happens to
// the window here.
HRESULT NewWindowArgs::put_Handled(BOOL value) {
  call("ICoreWebView2NewWindowRequestedEventArgs::put_Handled",
       "\"value\":" + std::to_string(value));
  handled = value;
  return S_OK;
}
HRESULT NewWindowArgs::get_Handled(BOOL* value) {
  call("ICoreWebView2NewWindowRequestedEventArgs::get_Handled");
  *value = handled;
  return S_OK;
}
// Every new window counts as opened by the user, unlike navigations, where the flag is a field
// that can be set.
HRESULT NewWindowArgs::get_IsUserInitiated(BOOL* value) {
  call("ICoreWebView2NewWindowRequestedEventArgs::get_IsUserInitiated");
  *value = TRUE;
  return S_OK;
}

HRESULT PermissionArgs::get_Uri(LPWSTR* value) {
  call("ICoreWebView2PermissionRequestedEventArgs::get_Uri");
  *value = copyForCaller(uri);
  return S_OK;
}
HRESULT PermissionArgs::get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* value) {
  call("ICoreWebView2PermissionRequestedEventArgs::get_PermissionKind");
  *value = kind;
  return S_OK;
}
// Returns the default state until a handler has chosen one through put_State.
HRESULT PermissionArgs::get_State(COREWEBVIEW2_PERMISSION_STATE* value) {
  call("ICoreWebView2PermissionRequestedEventArgs::get_State");
  *value = state;
  return S_OK;
}
// Only stores the choice, traced as the enumeration's number; the code that raised the event has
// to read state once the handlers are done.
HRESULT PermissionArgs::put_State(COREWEBVIEW2_PERMISSION_STATE value) {
  call("ICoreWebView2PermissionRequestedEventArgs::put_State",
       "\"value\":" + std::to_string(static_cast<int>(value)));
  state = value;
  return S_OK;
}

}  // namespace velmo::standin
