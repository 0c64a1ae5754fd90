/*
 * Declares a web view object that answers WebView2's COM interface with ordinary C++ state behind
 * it. Callers reach it through the interface methods, while code that holds the class itself can
 * also read its public fields: the filters, the handlers grouped by event, the counters and the
 * current document's URL. Handlers sit in ComPtr lists, so each one stays referenced for as long
 * as its entry remains.
 */
#pragma once
// The stand-in's environment, controller and web view (view.cpp).
#include "objects.h"

namespace velmo::standin {

// The last two fields have no default value, so fill all three when creating one.
struct Filter {
  std::string pattern;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  bool allSources;  // the source-kinds form asked for every kind
};

// ICoreWebView2_22 inherits the earlier interface versions, which is why basic calls such as
// Navigate and later ones such as the source-kinds filter are overridden side by side. Whatever is
// not overridden here keeps the base's behaviour.
class WebView final : public Object<Stub_ICoreWebView2_22> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** value) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE Reload() override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  // Filter has no field for the kinds mask itself; allSources can tell only whether every kind was
  // asked for.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override;
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                           EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE
  add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                          EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                 EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token) override;

  // Not part of the COM interface, so it needs the concrete class. It takes narrow text, unlike
  // Navigate, which receives UTF-16.
  void loadDocument(const std::string& url);

  ComPtr<Settings> settings = make<Settings>();
  std::vector<Filter> filters;
  std::vector<ComPtr<ICoreWebView2WebResourceRequestedEventHandler>> resourceHandlers;
  std::vector<ComPtr<ICoreWebView2NavigationStartingEventHandler>> navigationHandlers;
  std::vector<ComPtr<ICoreWebView2NewWindowRequestedEventHandler>> newWindowHandlers;
  std::vector<ComPtr<ICoreWebView2PermissionRequestedEventHandler>> permissionHandlers;
  std::vector<ComPtr<ICoreWebView2ProcessFailedEventHandler>> processFailedHandlers;
  std::vector<ComPtr<ICoreWebView2DownloadStartingEventHandler>> downloadHandlers;
  std::vector<ComPtr<ICoreWebView2WebMessageReceivedEventHandler>> messageHandlers;
  // WebView2 reports a script's registration through the completion handler, so asking and being
  // registered are two separate moments.
  int scriptsAsked = 0;
  int scriptsRegistered = 0;
  int documents = 0;
  std::string documentUrl;
  // Starting at 1 keeps the first value distinct from a zero-initialised EventRegistrationToken.
  std::int64_t nextToken = 1;
};

}  // namespace velmo::standin
