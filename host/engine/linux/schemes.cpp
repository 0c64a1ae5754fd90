// The application origin and the message endpoint: two custom schemes answered in the process.
#include <optional>
#include <string>
#include <vector>

#include "engine/linux/gtk_webkit_engine.h"
#include "engine/linux/queue_stream.h"
#include "engine/navigation_rules.h"
#include "services/endpoint.h"

namespace velmo::host::gtk {
namespace {

// Custom-scheme answers reach the page only with this header: WebKit applies cross-origin rules
// between the application origin and the endpoint's scheme.
void finishWithBytes(WebKitURISchemeRequest* request, int status, std::string_view contentType,
                     GInputStream* stream, gint64 length, const std::string& policy = {}) {
  // The response holds its own reference to the stream, so callers release theirs afterwards; a
  // length of -1 means the size is not known.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string type(contentType);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers with a text held in memory. The string moves to the heap and belongs to the GBytes,
// which the stream keeps alive, so it outlasts this call for as long as WebKit reads it.
void finishWithText(WebKitURISchemeRequest* request, int status, std::string_view contentType,
                    std::string text) {
  auto* copy = new std::string(std::move(text));
  // The free function gets the string object, not its characters: a short string keeps them inside
  // itself, and only the object can be deleted.
  GBytes* bytes = g_bytes_new_with_free_func(
      copy->data(), copy->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finishWithBytes(request, status, contentType, stream,
                  static_cast<gint64>(g_bytes_get_size(bytes)));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Reads a request body whole, refusing more than `limit` bytes.
bool readBody(GInputStream* stream, std::size_t limit, std::string* out) {
  char chunk[16384];
  while (true) {
    GError* error = nullptr;
    // A read may bring less than a full chunk; only 0 marks the end. When the result is false, out
    // may hold the beginning of the body.
    const gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
    if (got < 0) {
      g_clear_error(&error);
      return false;
    }
    if (got == 0) return true;
    // Checked before appending, so out never passes the limit: at 16 MiB, 1024 full chunks of
    // 16384 bytes are accepted and one byte more is refused.
    if (out->size() + static_cast<std::size_t>(got) > limit) return false;
    out->append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Needs context_, so the constructor calls it just after creating that. Both handlers get the bare
// engine pointer, with no destroy callback.
void GtkWebkitEngine::registerSchemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (std::string_view scheme : {kAppScheme, kEndpointScheme}) {
    const std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // Only documents of the application's own scheme may frame or load it: a web site shown in
  // a frame cannot embed the application and so never meets the bridge.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security,
                                                                  std::string(kAppScheme).c_str());
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), onOrigin, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context_, std::string(kEndpointScheme).c_str(), onEndpoint,
                                         this, nullptr);
}

// Answers a file of the application: 404 for an address outside the origin, 500 when no handler is
// set, or it throws or has no answer, and otherwise 200 with the handler's type and policy.
void GtkWebkitEngine::onOrigin(WebKitURISchemeRequest* request, gpointer self) {
  auto* engine = static_cast<GtkWebkitEngine*>(self);
  if (!belongsToOrigin(webkit_uri_scheme_request_get_uri(request), kAppOrigin)) {
    finishWithText(request, 404, "text/plain; charset=utf-8", "adresse inconnue");
    return;
  }
  std::optional<OriginAnswer> answer;
  try {
    if (engine->origin_) answer = engine->origin_(webkit_uri_scheme_request_get_path(request));
  } catch (...) {
    // An exception must not unwind into WebKit's C code, so it ends as a missing answer.
    answer.reset();
  }
  if (!answer) {
    finishWithText(request, 500, "text/plain; charset=utf-8", "fichier indisponible");
    return;
  }
  // Only the bytes are moved out; the content type and policy are still read from answer below.
  auto* bytes = new std::vector<unsigned char>(std::move(answer->bytes));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(),
      [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  finishWithBytes(request, 200, answer->contentType, stream,
                  static_cast<gint64>(g_bytes_get_size(data)), answer->contentPolicy);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Routes one request of the endpoint's scheme. A message is read whole and answered through a
// callback, a stream is answered at once with a body that fills as it is read, and the rest gets
// 403 or 404.
void GtkWebkitEngine::onEndpoint(WebKitURISchemeRequest* request, gpointer self) {
  auto* engine = static_cast<GtkWebkitEngine*>(self);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // An absent Origin header is passed as nullopt, so the routing can tell it from an empty one.
  const EndpointTarget target = routeEndpointRequest(
      method != nullptr ? method : "", webkit_uri_scheme_request_get_uri(request),
      origin != nullptr ? std::optional<std::string_view>(origin) : std::nullopt);
  // Another web view of the process (none today) or a document framed from elsewhere
  // must not reach the bridge even with a forged Origin header.
  if (target.route == EndpointRoute::refused ||
      webkit_uri_scheme_request_get_web_view(request) != engine->view_) {
    finishWithText(request, 403, "text/plain; charset=utf-8", "origine refusée");
    return;
  }
  if (target.route == EndpointRoute::message) {
    std::string message;
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    const bool complete = body != nullptr && readBody(body, 16 * 1024 * 1024, &message);
    if (body != nullptr) g_object_unref(body);
    if (!complete) message.clear();  // answered by the bridge as an unreadable message
    // The answer may come after this function has returned, so the request is kept alive for the
    // callback, which releases it. The callback must therefore run exactly once: a second run
    // would release a reference it does not hold, and none would leak the request.
    g_object_ref(request);
    deliverEndpointMessage(engine->messages_, message, [request](EndpointAnswer answer) {
      finishWithText(request, answer.status, answer.contentType, std::move(answer.body));
      g_object_unref(request);
    });
    return;
  }
  if (target.route == EndpointRoute::stream && engine->streams_) {
    std::shared_ptr<ByteQueue> queue;
    try {
      queue = engine->streams_(target.streamName);
    } catch (...) {
      queue.reset();
    }
    if (queue) {
      GInputStream* stream = streamOf(std::move(queue));
      // No length can be announced for a body still arriving. Once the local reference is dropped,
      // WebKit's use of the stream decides its life, and closing or finalizing it closes the
      // queue.
      finishWithBytes(request, 200, "application/octet-stream", stream, -1);
      g_object_unref(stream);
      return;
    }
  }
  // Also reached when no stream handler is set, or when it threw or returned no queue.
  finishWithText(request, 404, "text/plain; charset=utf-8", "adresse inconnue");
}

}  // namespace velmo::host::gtk
