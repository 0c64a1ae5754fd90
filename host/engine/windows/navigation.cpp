// The Windows backend's navigation rules: the window shows the application only, links meant for
// another window go to the system's default handler, permissions and downloads are refused.

#include "engine/windows/webview2_engine.h"
#include "services/url_opening.h"

namespace velmo::host::windows {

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

bool WebView2Engine::open_in_default_handler_impl(const std::string& url, std::string* error) {
  if (!isOpenableAddress(url)) {
    if (error) *error = "address refused";
    return false;
  }
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return true;
  if (error) *error = "ShellExecute failed (" + std::to_string(result) + ")";
  return false;
}

void WebView2Engine::watchNavigation() {
  EventRegistrationToken token;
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
            args->put_Handled(TRUE);
            // Opened from the loop, not inside the runtime's event: the system's handler may
            // run a message loop of its own.
            dispatch([this, address] {
              if (leavingLink_) {
                leavingLink_(address);
              } else {
                std::string ignored;
                open_in_default_handler_impl(address, &ignored);
              }
            });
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
              args->put_Cancel(TRUE);
              args->put_Handled(TRUE);
              return S_OK;
            })
            .Get(),
        &token);
  }
}

}  // namespace velmo::host::windows
