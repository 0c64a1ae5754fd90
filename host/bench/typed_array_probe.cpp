// Probe (not a test): can a script-message reply carry bytes to the page as a Uint8Array, and
// how fast, against base64 text? A bare WebKitGTK window whose page asks for 10 MiB in chunks,
// with a number of asks on their way at once, and checks every chunk it receives: its type, its
// length and its first and last bytes. Each line it reports is printed:
//   <kind> chunk <bytes> inflight <n> ms <total> type <what arrived> ok|bad
//   velmo-typed-array-probe
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The chunk's bytes: position-dependent, so a shifted or truncated chunk shows.
unsigned char byteAt(std::size_t chunk, std::size_t i) {
  // The page's script repeats this formula and the two must stay equal, or good chunks are
  // reported as bad. Chunk 3, position 20 gives 21 + 260 = 281, which wraps to 25.
  return static_cast<unsigned char>((chunk * 7 + i * 13) & 0xff);
}

// Answers one ask from the page at once: it fills a buffer of the requested size and returns it as
// a Uint8Array ("bytes"), an ArrayBuffer ("buffer") or, for other kinds, base64 text. The property
// values, strings and answer obtained here are released before returning; the context is borrowed
// from the message and is not.
gboolean onAsk(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
               gpointer) {
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* kindValue = jsc_value_object_get_property(message, "kind");
  JSCValue* sizeValue = jsc_value_object_get_property(message, "size");
  JSCValue* indexValue = jsc_value_object_get_property(message, "index");
  gchar* kind = jsc_value_to_string(kindValue);
  const auto size = static_cast<std::size_t>(jsc_value_to_int32(sizeValue));
  const auto index = static_cast<std::size_t>(jsc_value_to_int32(indexValue));
  auto* bytes = static_cast<unsigned char*>(g_malloc(size));
  for (std::size_t i = 0; i < size; ++i) bytes[i] = byteAt(index, i);
  JSCValue* answer = nullptr;
  if (std::strcmp(kind, "bytes") == 0) {
    // The array buffer uses this memory without copying it and calls g_free when it is collected,
    // so bytes must not be freed in this branch.
    JSCValue* buffer = jsc_value_new_array_buffer(
        context, bytes, size, [](gpointer data) { g_free(data); }, bytes);
    // Offset 0 and length -1 cover the whole buffer. The typed array keeps the buffer alive, so
    // the local reference can go.
    answer = jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0, -1);
    g_object_unref(buffer);
  } else if (std::strcmp(kind, "buffer") == 0) {
    answer = jsc_value_new_array_buffer(
        context, bytes, size, [](gpointer data) { g_free(data); }, bytes);
  } else {
    // Encoding makes a copy, so here the raw bytes are freed straight away.
    gchar* text = g_base64_encode(bytes, size);
    g_free(bytes);
    answer = jsc_value_new_string(context, text);
    g_free(text);
  }
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(kind);
  g_object_unref(kindValue);
  g_object_unref(sizeValue);
  g_object_unref(indexValue);
  // TRUE tells WebKit that the message was handled and its reply taken care of.
  return TRUE;
}

void onReport(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
  gchar* line = jsc_value_to_string(webkit_javascript_result_get_js_value(message));
  std::printf("%s\n", line);
  std::fflush(stdout);
  // The script posts "done" after a failure as well as after a full run, so either way the event
  // loop ends.
  if (std::strcmp(line, "done") == 0) gtk_main_quit();
  g_free(line);
}

// Declared ahead because serve needs the page, whose long text is defined further down.
const char* page();

// probe://app/ is the page; probe://app/data?size=N&index=I one chunk of bytes.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  GBytes* data = nullptr;
  const char* type = "text/html";
  const auto query = uri.find("/data?size=");
  if (query == std::string::npos) {
    data = g_bytes_new_static(page(), std::strlen(page()));
  } else {
    // 11 is the length of "/data?size=" and 6 that of "index=". stoul stops at the first
    // non-digit, so "1048576&index=3" reads as 1048576.
    const std::size_t size = std::stoul(uri.substr(query + 11));
    const std::size_t index = std::stoul(uri.substr(uri.find("index=") + 6));
    auto* bytes = static_cast<unsigned char*>(g_malloc(size));
    for (std::size_t i = 0; i < size; ++i) bytes[i] = byteAt(index, i);
    // The GBytes takes ownership of the buffer, whereas the page text above is static and is only
    // pointed to. The stream holds its own reference, so data can be released at the end.
    data = g_bytes_new_take(bytes, size);
    type = "application/octet-stream";
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// runOnce starts as many workers as asks wanted at once; they share the counter next, which is
// safe because script code yields only at an await. With 10 MiB in 128 KiB chunks, 80 indexes are
// handed out. The sizes used divide the total exactly, so a short chunk counts as bad. run sorts
// five timings and reports times[2], the median. The single 16-byte asks come first with a
// 5-second limit, so a kind that never answers is reported instead of stalling the probe.
constexpr const char* kPage = R"html(<!doctype html><meta charset="utf-8"><body><script>
const ask = (m) => window.webkit.messageHandlers.ask.postMessage(m)
const report = (line) => window.webkit.messageHandlers.report.postMessage(line)
const byteAt = (chunk, i) => (chunk * 7 + i * 13) & 0xff
const fromBase64 = typeof Uint8Array.fromBase64 === 'function'
  ? (text) => Uint8Array.fromBase64(text)
  : (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0))
const total = 10 * 1024 * 1024
async function run(kind, size, inflight) {
  const times = []
  let last = ''
  for (let round = 0; round < 5; round++) {
    const [ms, type, ok] = await runOnce(kind, size, inflight)
    times.push(ms)
    last = `type ${type} ${ok ? 'ok' : 'bad'}`
  }
  times.sort((a, b) => a - b)
  report(`${kind} chunk ${size} inflight ${inflight} median-ms ${times[2].toFixed(1)} min-ms ${times[0].toFixed(1)} ${last}`)
}
async function runOnce(kind, size, inflight) {
  const count = Math.ceil(total / size)
  let next = 0, ok = true, type = ''
  const start = performance.now()
  const one = async () => {
    while (next < count) {
      const index = next++
      const answer = kind === 'scheme'
        ? new Uint8Array(await (await fetch(`probe://app/data?size=${size}&index=${index}`)).arrayBuffer())
        : await ask({ kind, size, index })
      const bytes = kind === 'base64' ? fromBase64(answer) : answer
      type = Object.prototype.toString.call(answer)
      if (!(bytes instanceof Uint8Array) || bytes.byteLength !== size ||
          bytes[0] !== byteAt(index, 0) || bytes[size - 1] !== byteAt(index, size - 1)) ok = false
    }
  }
  await Promise.all(Array.from({ length: inflight }, one))
  return [performance.now() - start, type, ok]
}
const within = (promise, ms) => Promise.race([promise, new Promise((_, no) => setTimeout(() => no(new Error('no answer in ' + ms + ' ms')), ms))])
const once = async (kind) => {
  try {
    const answer = await within(ask({ kind, size: 16, index: 0 }), 5000)
    report(`${kind}-once ${Object.prototype.toString.call(answer)} keys ${Object.keys(answer).length} first ${JSON.stringify(answer).slice(0, 80)}`)
    return true
  } catch (e) {
    report(`${kind}-once failed ${e.message}`)
    return false
  }
}
(async () => {
  report('started')
  await once('base64')
  await once('buffer')
  await once('bytes')
  await runOnce('base64', 1 << 20, 1) // warm-up
  for (const kind of ['base64', 'scheme'])
    for (const size of [1 << 20, 512 << 10, 256 << 10, 128 << 10])
      for (const inflight of [1, 2, 4, 8]) await run(kind, size, inflight)
  await run('scheme', total, 1)
  report('done')
})().catch((e) => { report('failed ' + e.message); report('done') })
</script>)html";

const char* page() { return kPage; }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  // With the reply variant, postMessage gives the script a promise that settles with the value set
  // in onAsk. "report" is one-way.
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts, "ask", nullptr);
  webkit_user_content_manager_register_script_message_handler(scripts, "report");
  g_signal_connect(scripts, "script-message-with-reply-received::ask", G_CALLBACK(onAsk), nullptr);
  g_signal_connect(scripts, "script-message-received::report", G_CALLBACK(onReport), nullptr);
  // The view below is created without naming a context and so uses the default one, which is why
  // the scheme is registered there.
  WebKitWebContext* context = webkit_web_context_get_default();
  // Marks pages of this scheme as a secure origin, like HTTPS; this and the handler must be set
  // before the page is loaded.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "probe");
  webkit_web_context_register_uri_scheme(context, "probe", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", scripts, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "probe://app/");
  gtk_main();
  return 0;
}
