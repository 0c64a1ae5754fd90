// The Windows backend's side of the bridge: a message posted to the endpoint is read whole,
// handed to the host's bridge, and answered under a deferral whenever the bridge replies.
#include "engine/windows/webview2_engine.h"
#include "services/endpoint.h"

namespace velmo::host::windows {
namespace {

constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

}  // namespace

void WebView2Engine::onEndpointMessage(ICoreWebView2WebResourceRequestedEventArgs* args,
                                       ICoreWebView2WebResourceRequest* request) {
  std::string message;
  ComPtr<IStream> body;
  if (SUCCEEDED(request->get_Content(&body)) && body) {
    char chunk[16384];
    ULONG got = 0;
    while (SUCCEEDED(body->Read(chunk, sizeof chunk, &got)) && got > 0) {
      if (message.size() + got > kMaxMessage) {
        message.clear();  // answered by the bridge as an unreadable message
        break;
      }
      message.append(chunk, got);
    }
  }
  ComPtr<ICoreWebView2Deferral> deferral;
  args->GetDeferral(&deferral);
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> kept = args;
  deliverEndpointMessage(messages_, message, [this, kept, deferral](EndpointAnswer answer) {
    respond(kept.Get(), answer.status, answer.contentType, answer.body);
    if (deferral) deferral->Complete();
  });
}

}  // namespace velmo::host::windows
