// The Windows backend's two schemes: the application's files on its origin, and the endpoint's
// routes (messages are the bridge's, streams carry forwarded bodies).

#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/windows/webview2_engine.h"
#include "services/endpoint.h"

namespace velmo::host::windows {
namespace {

// A forwarded body as WebView2 reads it. The runtime reads answer streams on one thread of its
// own, rewinding each first; Read answers S_OK while data remains and S_FALSE only at the end
// (fewer bytes than asked is not the end). The stream is agile, so the runtime calls it
// directly on its reading thread instead of through the UI thread. The body is read whole before
// the answer is handed over (see respondWithBody): the runtime's reference says the stream "must
// have all the content data available by the time the WebResourceRequested event deferral of
// this response is completed" (ICoreWebView2WebResourceResponse::get_Content), and its one
// reading thread, waiting inside Read for a body that stalls half-way, would hold every other
// answer behind it.
class QueueStream final : public ComObject<IStream, IAgileObject> {
 public:
  explicit QueueStream(std::shared_ptr<ByteQueue> queue) : queue_(std::move(queue)) {}
  ~QueueStream() override { queue_->close(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out != nullptr && iid == __uuidof(ISequentialStream)) {
      *out = static_cast<ISequentialStream*>(this);
      AddRef();
      return S_OK;
    }
    return ComObject::QueryInterface(iid, out);
  }

  /// Blocks until the whole body is there (its end, or kWhole bytes); Read then serves it.
  void readAhead() {
    std::lock_guard guard(lock_);
    std::size_t filled = 0;
    for (;;) {
      if (filled == ahead_.size()) ahead_.resize(std::min(kWhole, filled + kStep));
      const std::size_t got = queue_->read(ahead_.data() + filled, ahead_.size() - filled);
      filled += got;
      if (got == 0 || filled >= kWhole) break;
    }
    ahead_.resize(filled);
  }

  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG size, ULONG* read) override {
    if (buffer == nullptr && size > 0) return STG_E_INVALIDPOINTER;
    std::lock_guard guard(lock_);
    std::size_t got = 0;
    if (offset_ < ahead_.size()) {
      got = std::min<std::size_t>(size, ahead_.size() - offset_);
      std::memcpy(buffer, ahead_.data() + offset_, got);
      offset_ += got;
    } else if (size > 0) {
      got = queue_->read(static_cast<char*>(buffer), size);
    }
    position_ += got;
    if (read != nullptr) *read = static_cast<ULONG>(got);
    return got == 0 && size > 0 ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override {
    return STG_E_ACCESSDENIED;
  }
  // Only where the stream stands: the start before any read (the runtime rewinds first), or a
  // move of nothing.
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* position) override {
    std::lock_guard guard(lock_);
    const bool stays =
        (origin == STREAM_SEEK_SET && move.QuadPart == 0 && position_ == 0) ||
        (origin == STREAM_SEEK_CUR && move.QuadPart == 0) ||
        (origin == STREAM_SEEK_SET && static_cast<std::uint64_t>(move.QuadPart) == position_);
    if (!stays) return STG_E_INVALIDFUNCTION;
    if (position != nullptr) position->QuadPart = position_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_INVALIDFUNCTION; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  // The length is not known before the end: no size is claimed.
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  static constexpr std::size_t kStep = 1024 * 1024;
  // Beyond this a body is handed over with its rest still on its way (no answer of the
  // operator's comes near it; a stall then holds the runtime's reader, as documented above).
  static constexpr std::size_t kWhole = 64 * 1024 * 1024;
  std::shared_ptr<ByteQueue> queue_;
  std::mutex lock_;
  std::vector<char> ahead_;
  std::size_t offset_ = 0;
  std::uint64_t position_ = 0;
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
              std::string(answer->bytes.begin(), answer->bytes.end()), answer->contentPolicy);
    }
    return S_OK;
  }

  if (method == "OPTIONS") {
    respondToPreflight(args);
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
  // The runtime promises the scheme's allowed-origins check, not that the handler sees the
  // Origin header: a fetch always carries one, so a fetch that reached this handler without it
  // came from the one origin the scheme allows. Other kinds (navigations, images) stay refused.
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
  if (!origin && SUCCEEDED(args->get_ResourceContext(&context)) &&
      (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH ||
       context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST)) {
    origin = kAppOrigin;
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
      respondWithBody(args, std::move(queue));
      return S_OK;
    }
  }
  respond(args, 404, "text/plain; charset=utf-8", "adresse inconnue");
  return S_OK;
}

// The answer is handed over once its whole body is there, under a deferral: the wait happens on
// a thread of the engine's own, never on the runtime's reader or the UI thread.
void WebView2Engine::respondWithBody(ICoreWebView2WebResourceRequestedEventArgs* args,
                                     std::shared_ptr<ByteQueue> queue) {
  ComPtr<QueueStream> stream;
  stream.Attach(new QueueStream(std::move(queue)));
  ComPtr<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(&deferral)) || !deferral) {
    respondWithStream(args, 200, "application/octet-stream", stream.Get());
    return;
  }
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> kept = args;
  std::shared_ptr<Lifeline> lifeline = lifeline_;
  try {
    std::thread([lifeline, stream, kept, deferral] {
      stream->readAhead();
      lifeline->dispatch([lifeline, stream, kept, deferral] {
        if (lifeline->engine != nullptr) {
          lifeline->engine->respondWithStream(kept.Get(), 200, "application/octet-stream",
                                              stream.Get());
        }
        deferral->Complete();
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread: answered at once, the runtime's reader waits for the bytes instead.
    respondWithStream(args, 200, "application/octet-stream", stream.Get());
    deferral->Complete();
  }
}

// The bridge's request is a non-simple cross-origin one (a JSON POST from the application's
// origin): the runtime asks first, and only the application's origin is granted.
void WebView2Engine::respondToPreflight(ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!environment_) return;
  const std::wstring headers = L"Access-Control-Allow-Origin: " + wide(kAppOrigin) +
                               L"\r\nAccess-Control-Allow-Methods: GET, POST"
                               L"\r\nAccess-Control-Allow-Headers: Content-Type"
                               L"\r\nAccess-Control-Max-Age: 600\r\nVary: Origin";
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(nullptr, 204, L"No Content",
                                                        headers.c_str(), &response))) {
    args->put_Response(response.Get());
  }
}

void WebView2Engine::respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                             const std::string& contentType, const std::string& body,
                             const std::string& policy) {
  ComPtr<IStream> stream;
  stream.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                  static_cast<UINT>(body.size())));
  respondWithStream(args, status, contentType, stream.Get(), policy);
}

// Answers reach the page only with the application origin allowed: the endpoint is another
// origin than the page's.
void WebView2Engine::respondWithStream(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                                       const std::string& contentType, IStream* stream,
                                       const std::string& policy) {
  if (!environment_) return;
  const std::wstring headers =
      L"Content-Type: " + wide(contentType) + L"\r\nAccess-Control-Allow-Origin: " +
      wide(kAppOrigin) + L"\r\nCache-Control: no-store" +
      (policy.empty() ? std::wstring() : L"\r\nContent-Security-Policy: " + wide(policy));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(environment_->CreateWebResourceResponse(stream, status, L"", headers.c_str(),
                                                        &response))) {
    args->put_Response(response.Get());
  }
}

}  // namespace velmo::host::windows
