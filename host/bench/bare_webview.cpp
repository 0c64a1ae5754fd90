// Baseline for the host benchmark: the least a WebKitGTK window needs to show the same page,
// files read from the page's build folder on each request, no asset table, bridge or
// forwarding. It prints each line the probe script posts ("painted" at its first paint).
//   velmo-bare-webview <page folder> <probe script> [<server certificate> <host>]
// With a certificate, the page's own requests to that host trust it (a test server).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Set once in main before the scheme is registered; serve prefixes it to the request path, which
// begins with "/".
std::string folder;

const char* typeFor(const std::string& path) {
  const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},        {".js", "text/javascript"},    {".css", "text/css"},
      {".json", "application/json"}, {".wasm", "application/wasm"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}};
  for (const auto& [extension, type] : types) {
    // The length test comes first because the subtraction is unsigned and would wrap for a path
    // shorter than the extension.
    if (path.size() >= std::strlen(extension) &&
        path.compare(path.size() - std::strlen(extension), std::string::npos, extension) == 0) {
      return type;
    }
  }
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* contents = nullptr;
  gsize length = 0;
  // A file that cannot be read is answered with the index page, and path is changed along with it
  // so that typeFor reports HTML rather than the type of the name requested.
  if (!g_file_get_contents((folder + path).c_str(), &contents, &length, nullptr)) {
    g_file_get_contents((folder + "/index.html").c_str(), &contents, &length, nullptr);
    path = "/index.html";
  }
  // The stream takes over contents and releases it with g_free, so the buffer is not freed here.
  // The two unrefs below drop only this function's own references.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_content_type(response, typeFor(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr,
                 "usage: velmo-bare-webview <page folder> <probe script> [<certificate> <host>]\n");
    return 2;
  }
  folder = argv[1];
  gchar* script = nullptr;
  // Arguments and the probe script are checked before gtk_init, so these mistakes exit with 2 even
  // without a display.
  if (!g_file_get_contents(argv[2], &script, nullptr, nullptr)) return 2;
  gtk_init(nullptr, nullptr);
  // The view is later built with this same context; the scheme and the certificate exception are
  // registered on it and would not reach a view using another one.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  if (argc == 5) {
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[3], nullptr);
    if (certificate == nullptr) return 2;
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, argv[4]);
    g_object_unref(certificate);
  }
  // The injected script and its "bench" message channel both belong to this manager, which must be
  // passed when the view is constructed. The script runs in the top frame only, once the document
  // is parsed.
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(
      scripts, webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr));
  g_signal_connect(
      scripts, "script-message-received::bench",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
        gchar* line = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
        std::printf("%s\n", line);
        // Output to a pipe is block-buffered, so without the flush a reader waiting for a line
        // would get it late.
        std::fflush(stdout);
        g_free(line);
      }),
      nullptr);
  webkit_user_content_manager_register_script_message_handler(scripts, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_maximize(GTK_WINDOW(window));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", scripts, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  // Loading comes last, when scheme, script and message handler are in place, so the first message
  // the page posts finds its listener.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
  gtk_main();
  return 0;
}
