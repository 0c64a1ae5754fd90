// The Windows backend's two schemes: the application's files on its origin, and the endpoint's
// routes (messages are the bridge's, streams carry forwarded bodies).

#include "engine/windows/webview2_engine.h"
#include "services/endpoint.h"

namespace velmo::host::windows {
namespace {

// A forwarded body as WebView2 reads it: Read blocks on the byte queue (WebView2 reads answer
// streams off the window's thread); releasing the stream closes the queue, which ends the
// transfer behind it.
class QueueStream final : public ComObject<IStream> {
 public:
  explicit QueueStream(std::shared_ptr<ByteQueue> queue) : queue_(std::move(queue)) {}
  ~QueueStream() override { queue_->close(); }
  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
    const std::size_t got = size == 0 ? 0 : queue_->read(static_cast<char*>(buffer), size);
    if (read != nullptr) *read = static_cast<ULONG>(got);
    return got < size ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::shared_ptr<ByteQueue> queue_;
};

}  // namespace

HRESULT WebView2Engine::onResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request))) return S_OK;
  LPWSTR rawUri = nullptr;
  LPWSTR rawMethod = nullptr;
  request->get_Uri(&rawUri);
  request->get_Method(&rawMethod);
  const std::string uri = takeText(rawUri);
  const std::string method = takeText(rawMethod);
  if (uri.starts_with(std::string(kAppScheme) + "://")) {
    std::optional<OriginAnswer> answer;
    try {
      if (origin_) answer = origin_(pathOf(uri));
    } catch (...) {
      answer.reset();
    }
    if (!answer) {
      respond(args, 500, "text/plain; charset=utf-8", "fichier indisponible");
    } else {
      respond(args, 200, answer->contentType,
              std::string(answer->bytes.begin(), answer->bytes.end()));
    }
    return S_OK;
  }

  std::optional<std::string_view> origin;
  std::string originText;
  ComPtr<ICoreWebView2HttpRequestHeaders> headers;
  BOOL hasOrigin = FALSE;
  if (SUCCEEDED(request->get_Headers(&headers)) &&
      SUCCEEDED(headers->Contains(L"Origin", &hasOrigin)) && hasOrigin) {
    LPWSTR value = nullptr;
    if (SUCCEEDED(headers->GetHeader(L"Origin", &value))) {
      originText = takeText(value);
      origin = originText;
    }
  }
  const EndpointTarget target = routeEndpointRequest(method, uri, origin);
  if (target.route == EndpointRoute::refused) {
    respond(args, 403, "text/plain; charset=utf-8", "origine refusée");
    return S_OK;
  }
  if (target.route == EndpointRoute::message) {
    onEndpointMessage(args, request.Get());
    return S_OK;
  }
  if (target.route == EndpointRoute::stream && streams_) {
    std::shared_ptr<ByteQueue> queue;
    try {
      queue = streams_(target.streamName);
    } catch (...) {
      queue.reset();
    }
    if (queue) {
      ComPtr<IStream> stream;
      stream.Attach(new QueueStream(std::move(queue)));
      respondWithStream(args, 200, "application/octet-stream", stream.Get());
      return S_OK;
    }
  }
  respond(args, 404, "text/plain; charset=utf-8", "adresse inconnue");
  return S_OK;
}

void WebView2Engine::respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                             const std::string& contentType, const std::string& body) {
  ComPtr<IStream> stream;
  stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                  static_cast<UINT>(body.size())));
  respondWithStream(args, status, contentType, stream.Get());
}

// Answers reach the page only with the application origin allowed: the endpoint is another
// origin than the page's.
void WebView2Engine::respondWithStream(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                                       const std::string& contentType, IStream* stream) {
  if (!environment_) return;
  const std::wstring headers = L"Content-Type: " + wide(contentType) +
                               L"\r\nAccess-Control-Allow-Origin: " + wide(kAppOrigin) +
                               L"\r\nCache-Control: no-store";
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(stream, status, L"", headers.c_str(),
                                                        &response))) {
    args->put_Response(response.Get());
  }
}

}  // namespace velmo::host::windows
