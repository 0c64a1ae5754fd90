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
  // Downloads: the application's own exports (blobs of its origin: a calendar, a series file)
  // are saved where the user chooses; anything else is refused.
  ComPtr<ICoreWebView2_4> withDownloads;
  if (SUCCEEDED(view_.As(&withDownloads))) {
    withDownloads->add_DownloadStarting(
        handler<ICoreWebView2DownloadStartingEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
              onDownload(args);
              return S_OK;
            })
            .Get(),
        &token);
  }
}

void WebView2Engine::onDownload(ICoreWebView2DownloadStartingEventArgs* args) {
  ComPtr<ICoreWebView2DownloadOperation> operation;
  LPWSTR uri = nullptr;
  const std::string ownBlobs = "blob:" + std::string(kAppOrigin) + "/";
  if (FAILED(args->get_DownloadOperation(&operation)) || !operation ||
      FAILED(operation->get_Uri(&uri)) || !takeText(uri).starts_with(ownBlobs)) {
    args->put_Cancel(TRUE);
    args->put_Handled(TRUE);
    return;
  }
  LPWSTR suggested = nullptr;
  std::wstring name;
  if (SUCCEEDED(args->get_ResultFilePath(&suggested)) && suggested != nullptr) {
    name = suggested;
    CoTaskMemFree(suggested);
    name = name.substr(name.find_last_of(L"\\/") + 1);
  }
  ComPtr<ICoreWebView2Deferral> deferral;
  args->GetDeferral(&deferral);
  ComPtr<ICoreWebView2DownloadStartingEventArgs> kept = args;
  // The dialog runs a loop of its own: asked from the dispatcher, the event answered later.
  dispatch([this, kept, deferral, name] {
    std::wstring chosen(4 * MAX_PATH, L'\0');
    name.copy(chosen.data(), std::min(name.size(), chosen.size() - 1));
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrFile = chosen.data();
    dialog.nMaxFile = static_cast<DWORD>(chosen.size());
    dialog.lpstrTitle = L"Enregistrer le fichier";
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
    if (GetSaveFileNameW(&dialog)) {
      kept->put_ResultFilePath(chosen.c_str());
      kept->put_Handled(TRUE);  // no download bar: the user chose where it goes
    } else {
      kept->put_Cancel(TRUE);
      kept->put_Handled(TRUE);
    }
    if (deferral) deferral->Complete();
  });
}

}  // namespace velmo::host::windows
