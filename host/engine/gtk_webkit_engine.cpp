// The Linux backend: GTK 3 window, WebKitGTK 4.1 web view. The only file of the host that
// includes the toolkit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/navigation_rules.h"
#include "services/body_pulls.h"
#include "services/endpoint.h"

namespace velmo::host {
namespace {

// The script message handler the bridge script pulls forwarded bodies from.
constexpr const char* kBodyPullHandler = "velmoBody";

// Custom-scheme answers reach the page only with this header: WebKit applies cross-origin rules
// between the application origin and the endpoint's scheme.
void finishWithBytes(WebKitURISchemeRequest* request, int status, std::string_view contentType,
                     GInputStream* stream, gint64 length, const std::string& policy = {}) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  const std::string type(contentType);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finishWithText(WebKitURISchemeRequest* request, int status, std::string_view contentType,
                    std::string text) {
  auto* copy = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      copy->data(), copy->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finishWithBytes(request, status, contentType, stream,
                  static_cast<gint64>(g_bytes_get_size(bytes)));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A forwarded body as GIO sees it: reads block on the byte queue (WebKit reads custom-scheme
// streams off the main thread), and a cancelled read or a closed stream closes the queue so the
// transfer behind it ends.
struct QueueStream {
  GInputStream parent;
  std::shared_ptr<ByteQueue>* queue;
};
struct QueueStreamClass {
  GInputStreamClass parent;
};
G_DEFINE_TYPE(QueueStream, queue_stream, G_TYPE_INPUT_STREAM)

gssize queue_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                         GError**) {
  ByteQueue& queue = **reinterpret_cast<QueueStream*>(stream)->queue;
  const gulong watch =
      cancellable != nullptr
          ? g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                    static_cast<ByteQueue*>(data)->close();
                                  }),
                                  &queue, nullptr)
          : 0;
  const std::size_t got = queue.read(static_cast<char*>(buffer), count);
  if (watch != 0) g_cancellable_disconnect(cancellable, watch);
  return static_cast<gssize>(got);
}

gboolean queue_stream_close(GInputStream* stream, GCancellable*, GError**) {
  (*reinterpret_cast<QueueStream*>(stream)->queue)->close();
  return TRUE;
}

void queue_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QueueStream*>(object);
  (*self->queue)->close();
  delete self->queue;
  G_OBJECT_CLASS(queue_stream_parent_class)->finalize(object);
}

void queue_stream_class_init(QueueStreamClass* type) {
  G_OBJECT_CLASS(type)->finalize = queue_stream_finalize;
  G_INPUT_STREAM_CLASS(type)->read_fn = queue_stream_read;
  G_INPUT_STREAM_CLASS(type)->close_fn = queue_stream_close;
}

void queue_stream_init(QueueStream* self) { self->queue = nullptr; }

GInputStream* streamOf(std::shared_ptr<ByteQueue> queue) {
  auto* stream = static_cast<QueueStream*>(g_object_new(queue_stream_get_type(), nullptr));
  stream->queue = new std::shared_ptr<ByteQueue>(std::move(queue));
  return G_INPUT_STREAM(stream);
}

// Reads a request body whole, refusing more than `limit` bytes.
bool readBody(GInputStream* stream, std::size_t limit, std::string* out) {
  char chunk[16384];
  while (true) {
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
    if (got < 0) {
      g_clear_error(&error);
      return false;
    }
    if (got == 0) return true;
    if (out->size() + static_cast<std::size_t>(got) > limit) return false;
    out->append(chunk, static_cast<std::size_t>(got));
  }
}

class GtkWebkitEngine final : public Engine {
 public:
  explicit GtkWebkitEngine(const EngineSettings& settings) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", settings.dataDirectory.c_str(), "base-cache-directory",
        settings.cacheDirectory.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (std::string_view scheme : {kAppScheme, kEndpointScheme}) {
      const std::string name(scheme);
      webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    // Only documents of the application's own scheme may frame or load it: a web site shown in
    // a frame cannot embed the application and so never meets the bridge.
    webkit_security_manager_register_uri_scheme_as_display_isolated(
        security, std::string(kAppScheme).c_str());
    g_signal_connect(context_, "download-started", G_CALLBACK(onDownloadStarted), this);
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), onOrigin,
                                           this, nullptr);
    webkit_web_context_register_uri_scheme(context_, std::string(kEndpointScheme).c_str(),
                                           onEndpoint, this, nullptr);
    scripts_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        scripts_, kBodyPullHandler, nullptr);
    g_signal_connect(
        scripts_, (std::string("script-message-with-reply-received::") + kBodyPullHandler).c_str(),
        G_CALLBACK(onBodyPull), this);
  }

  ~GtkWebkitEngine() override {
    loopRunning_->store(false);
    *alive_ = false;
    pulls_.reset();  // tells readers_ of the bodies it drops, so before readers_ goes
    readers_.clear();
    g_signal_handlers_disconnect_by_data(context_, this);
    g_signal_handlers_disconnect_by_data(scripts_, this);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    g_object_unref(scripts_);
    g_object_unref(context_);
  }

 protected:
  void serve_origin_impl(OriginHandler handler) override { origin_ = std::move(handler); }

  void serve_endpoint_impl(MessageHandler messages, StreamHandler streams) override {
    messages_ = std::move(messages);
    streams_ = std::move(streams);
    pulls_ = std::make_unique<BodyPulls>(
        [this](std::string_view token) {
          return streams_ ? streams_("token/" + std::string(token)) : nullptr;
        },
        std::chrono::seconds(60), [this](const ByteQueue& body) { readers_.erase(&body); });
  }

  void on_leaving_link_impl(LinkHandler handler) override { leavingLink_ = std::move(handler); }

  bool trust_server_certificate_impl(const std::string& pemFile, const std::string& host,
                                     std::string* error) override {
    GError* failure = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(pemFile.c_str(), &failure);
    if (certificate == nullptr) {
      if (error) *error = failure != nullptr ? failure->message : "unreadable certificate";
      g_clear_error(&failure);
      return false;
    }
    // The host name without brackets: WebKit compares it with the address's host.
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    webkit_web_context_allow_tls_certificate_for_host(context_, certificate, name.c_str());
    g_object_unref(certificate);
    return true;
  }

  void add_start_script_impl(std::string source, bool atStart) override {
    // The application's own host only: "velmo://other/" is not the application.
    static const gchar* const kOnlyOwnOrigin[] = {"velmo://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               atStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                       : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                               kOnlyOwnOrigin, nullptr);
    webkit_user_content_manager_add_script(scripts_, script);
    webkit_user_script_unref(script);
  }

  bool create_window_impl(const WindowSettings& settings, std::string* error) override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) {
      if (error) *error = "the window cannot be created";
      return false;
    }
    gtk_widget_set_name(window_, settings.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), settings.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);
    if (settings.iconSize > 0 &&
        settings.iconRgba.size() ==
            static_cast<std::size_t>(settings.iconSize * settings.iconSize * 4)) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(settings.iconRgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                                 8, settings.iconSize, settings.iconSize,
                                                 settings.iconSize * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    if (settings.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* engine = static_cast<GtkWebkitEngine*>(self);
                       engine->window_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", scripts_, nullptr));
    if (view_ == nullptr) {
      if (error) *error = "the web view cannot be created";
      return false;
    }
    WebKitSettings* viewSettings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(viewSettings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(viewSettings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(onPermissionRequest), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return true;
  }

  void navigate_impl(const std::string& url) override {
    // The first address names the application origin (the asset table's, or a development
    // server's); the window keeps to it from then on.
    if (appOrigin_.empty()) {
      appOrigin_ = originOf(url);
      appIndex_ = url;
    }
    if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
  }

  void dispatch_impl(std::function<void()> task) override {
    // Always queued on the main context, never run in place: g_main_context_invoke runs the task
    // on the calling thread whenever no loop owns the context (before gtk_main, or once it has
    // returned), which would put a worker thread inside GTK and WebKit.
    struct Queued {
      std::function<void()> task;
      std::shared_ptr<std::atomic<bool>> loopRunning;
    };
    auto* queued = new Queued{std::move(task), loopRunning_};
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* item = static_cast<Queued*>(data);
          if (!item->loopRunning->load()) return G_SOURCE_REMOVE;
          try {
            item->task();
          } catch (...) {
            // Nothing may unwind into the event loop; the task's own code reports its failures.
          }
          return G_SOURCE_REMOVE;
        },
        queued, [](gpointer data) { delete static_cast<Queued*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

  bool open_in_default_handler_impl(const std::string& url, std::string* error) override {
    GError* failure = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &failure)) return true;
    if (error) *error = failure != nullptr ? failure->message : "no default handler";
    g_clear_error(&failure);
    return false;
  }

  bool run_impl() override {
    if (window_ == nullptr) return false;
    loopRunning_->store(true);
    gtk_main();
    loopRunning_->store(false);
    return true;
  }

  void terminate_impl() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

 private:
  static void onOrigin(WebKitURISchemeRequest* request, gpointer self) {
    auto* engine = static_cast<GtkWebkitEngine*>(self);
    if (!belongsToOrigin(webkit_uri_scheme_request_get_uri(request), kAppOrigin)) {
      finishWithText(request, 404, "text/plain; charset=utf-8", "adresse inconnue");
      return;
    }
    std::optional<OriginAnswer> answer;
    try {
      if (engine->origin_) answer = engine->origin_(webkit_uri_scheme_request_get_path(request));
    } catch (...) {
      answer.reset();
    }
    if (!answer) {
      finishWithText(request, 500, "text/plain; charset=utf-8", "fichier indisponible");
      return;
    }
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

  static void onEndpoint(WebKitURISchemeRequest* request, gpointer self) {
    auto* engine = static_cast<GtkWebkitEngine*>(self);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin =
        headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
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
        finishWithBytes(request, 200, "application/octet-stream", stream, -1);
        g_object_unref(stream);
        return;
      }
    }
    finishWithText(request, 404, "text/plain; charset=utf-8", "adresse inconnue");
  }

  // window.webkit.messageHandlers.velmoBody.postMessage({token, cancel}) → {bytes, next, also}:
  // the next chunk of a forwarded body in base64, and the token for a later pull (null once the
  // body ended); the first answer brings a second one (`also`), so the page keeps two pulls on
  // their way and the messages' travel overlaps. Pulls are answered in the order they came.
  // Chunks are read and encoded off the main thread, since a read may wait on the peer, each one
  // ahead of the pull it answers, so that the transfer and the encoding overlap the page's work.
  static gboolean onBodyPull(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self) {
    auto* engine = static_cast<GtkWebkitEngine*>(self);
    std::string token;
    bool cancel = false;
    if (jsc_value_is_object(message)) {
      JSCValue* field = jsc_value_object_get_property(message, "token");
      if (jsc_value_is_string(field)) {
        gchar* text = jsc_value_to_string(field);
        token = text;
        g_free(text);
      }
      g_object_unref(field);
      JSCValue* stop = jsc_value_object_get_property(message, "cancel");
      cancel = jsc_value_is_boolean(stop) && jsc_value_to_boolean(stop);
      g_object_unref(stop);
    }
    std::shared_ptr<ByteQueue> body = engine->pulls_ ? engine->pulls_->claim(token) : nullptr;
    if (!body) {
      webkit_script_message_reply_return_error_message(reply, "corps de réponse inconnu");
      return TRUE;
    }
    auto found = engine->readers_.find(body.get());
    if (cancel) {
      if (found != engine->readers_.end()) engine->readers_.erase(found);
      body->close();  // ends the transfer behind it
      JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(message));
      webkit_script_message_reply_return_value(reply, nothing);
      g_object_unref(nothing);
      return TRUE;
    }
    if (found == engine->readers_.end()) {  // the body's first pull
      found = engine->readers_.emplace(body.get(), std::make_shared<Reader>()).first;
      found->second->body = std::move(body);
      engine->readAhead(found->second);
    }
    const std::shared_ptr<Reader> reader = found->second;  // deliver() may forget it
    reader->waiting.push_back(Pull{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
    engine->deliver(reader);
    return TRUE;
  }

  struct Pull {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  struct Chunk {
    std::string base64;
    bool ended = false;
  };
  // One body being pulled. The reading thread writes `ahead` before handing it back; the rest
  // is the main thread's.
  struct Reader {
    std::shared_ptr<ByteQueue> body;
    std::shared_ptr<Chunk> ahead;  // set once read
    bool reading = false;
    bool ended = false;
    bool first = true;
    std::deque<Pull> waiting;

    ~Reader() {
      for (const Pull& pull : waiting) {  // unanswered: WebKit answers them with undefined
        webkit_script_message_reply_unref(pull.reply);
        g_object_unref(pull.context);
      }
    }
  };

  void readAhead(const std::shared_ptr<Reader>& reader) {
    reader->reading = true;
    struct Done {
      std::weak_ptr<Reader> reader;
      std::shared_ptr<ByteQueue> body;
      std::shared_ptr<Chunk> chunk;
      GtkWebkitEngine* engine;
      std::shared_ptr<bool> alive;
    };
    auto* done = new Done{reader, reader->body, std::make_shared<Chunk>(), this, alive_};
    // A thread of its own, not GLib's shared pool: a read may wait on a slow peer for up to the
    // stall limit, and a few of those must not hold up the pool's other users.
    try {
      std::thread([done] {
        try {
          std::vector<char> raw(BodyPulls::kChunkBytes);
          const std::size_t got =
              done->body->readGathered(raw.data(), raw.size(), BodyPulls::kGather);
          done->chunk->ended = got == 0 || done->body->exhausted();
          // Script messages carry text, numbers and plain objects, not byte arrays: the chunk
          // goes as base64, which the page decodes natively.
          gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), got);
          done->chunk->base64 = text;
          g_free(text);
        } catch (const std::bad_alloc&) {
          // Out of memory for a chunk: as with no thread, the body ends as cut, and nothing
          // leaves this thread as an exception (that would end the whole program).
          done->body->close();
          done->chunk->base64.clear();
          done->chunk->ended = true;
        }
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              std::unique_ptr<Done> finished(static_cast<Done*>(data));
              const auto reader = finished->reader.lock();
              if (*finished->alive && reader) {
                reader->reading = false;
                reader->ahead = std::move(finished->chunk);
                finished->engine->deliver(reader);
              }
              return G_SOURCE_REMOVE;
            },
            done, nullptr);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the body is closed, so its end reports the transfer as cut rather
      // than the page taking what it got for the whole body.
      delete done;
      reader->body->close();
      reader->reading = false;
      reader->ahead = std::make_shared<Chunk>();
      reader->ahead->ended = true;
    }
  }

  // Answers the waiting pulls, in order, with what has been read.
  void deliver(const std::shared_ptr<Reader>& reader) {
    while (!reader->waiting.empty() && (reader->ahead || reader->ended) && pulls_) {
      const Pull pull = reader->waiting.front();
      reader->waiting.pop_front();
      JSCValue* bytes =
          jsc_value_new_string(pull.context, reader->ended ? "" : reader->ahead->base64.c_str());
      JSCValue* value = jsc_value_new_object(pull.context, nullptr, nullptr);
      jsc_value_object_set_property(value, "bytes", bytes);
      std::vector<JSCValue*> tokens;
      if (!reader->ended && reader->ahead->ended) {
        reader->ended = true;
        reader->body->close();
      }
      if (reader->ended) {
        tokens.push_back(jsc_value_new_null(pull.context));
      } else {
        for (int i = reader->first ? 2 : 1; i > 0; --i) {
          tokens.push_back(
              jsc_value_new_string(pull.context, pulls_->resume(reader->body).c_str()));
        }
        reader->first = false;
      }
      reader->ahead.reset();
      if (!reader->ended && !reader->reading) readAhead(reader);
      jsc_value_object_set_property(value, "next", tokens[0]);
      if (tokens.size() > 1) jsc_value_object_set_property(value, "also", tokens[1]);
      webkit_script_message_reply_return_value(pull.reply, value);
      for (JSCValue* token : tokens) g_object_unref(token);
      g_object_unref(value);
      g_object_unref(bytes);
      webkit_script_message_reply_unref(pull.reply);
      g_object_unref(pull.context);
    }
    // An ended body whose pulls are all answered is forgotten; later pulls with its remaining
    // tokens find it closed and get its end again.
    if (reader->ended && reader->waiting.empty()) readers_.erase(reader->body.get());
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* engine = static_cast<GtkWebkitEngine*>(self);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const bool userClickedLink = webkit_navigation_action_get_navigation_type(action) ==
                                         WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                                     webkit_navigation_action_is_user_gesture(action);
        const NavigationVerdict verdict =
            decideNavigation(uri != nullptr ? uri : "", engine->appOrigin_, userClickedLink);
        // A new window is never made: the page's links that want one go to URL opening.
        if (verdict == NavigationVerdict::kOpenOutside) {
          webkit_policy_decision_ignore(decision);
          if (engine->leavingLink_) engine->leavingLink_(uri);
          return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
            verdict == NavigationVerdict::kRefuse) {
          std::cerr << "velmo: a navigation away from the application was refused" << std::endl;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string_view address = uri != nullptr ? uri : "";
        const bool download = !webkit_response_policy_decision_is_mime_type_supported(response);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            !mainFrameMayShow(address, engine->appOrigin_) &&
            !isOwnBlob(address, engine->appOrigin_)) {
          std::cerr << "velmo: a navigation away from the application was refused" << std::endl;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (download && !isOwnBlob(address, engine->appOrigin_)) {
          std::cerr << "velmo: a download was refused" << std::endl;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;  // WebKit's own choice: show it, or hand an own export to the download
      }
      default:
        return FALSE;
    }
  }

  // The last guard: whatever slipped past the policy (an empty document, a blob shown in the
  // main frame) the window goes back to the application.
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* engine = static_cast<GtkWebkitEngine*>(self);
    if (event != WEBKIT_LOAD_COMMITTED || engine->appOrigin_.empty()) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && mainFrameMayShow(uri, engine->appOrigin_)) return;
    std::cerr << "velmo: the window left the application and was brought back" << std::endl;
    webkit_web_view_load_uri(view, engine->appIndex_.c_str());
  }

  // The page asks for nothing a browser would prompt for: location, camera, microphone,
  // notifications, pointer lock, clipboard, media keys, storage access… all refused.
  static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    std::cerr << "velmo: a permission request was refused (" << G_OBJECT_TYPE_NAME(request) << ")"
              << std::endl;
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // Only exports the page made itself (a blob of the application origin) are saved, where the
  // user chooses in the system's save dialog; every other download is cancelled.
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* engine = static_cast<GtkWebkitEngine*>(self);
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    if (uri == nullptr || !isOwnBlob(uri, engine->appOrigin_)) {
      std::cerr << "velmo: a download was refused" << std::endl;
      webkit_download_cancel(download);
      return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), self);
  }

  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggestedName,
                                      gpointer self) {
    auto* engine = static_cast<GtkWebkitEngine*>(self);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Enregistrer le fichier",
        engine->window_ != nullptr ? GTK_WINDOW(engine->window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", "_Annuler");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    if (suggestedName != nullptr) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggestedName);
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      gchar* target = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
      webkit_download_set_allow_overwrite(download, TRUE);  // the dialog asked already
      webkit_download_set_destination(download, target);
      g_free(target);
    } else {
      webkit_download_cancel(download);
    }
    g_object_unref(chooser);
    return TRUE;
  }

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* scripts_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  OriginHandler origin_;
  MessageHandler messages_;
  StreamHandler streams_;
  std::unique_ptr<BodyPulls> pulls_;
  std::map<const ByteQueue*, std::shared_ptr<Reader>> readers_;  // bodies being pulled
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  LinkHandler leavingLink_;
  std::string appOrigin_;
  std::string appIndex_;
  std::shared_ptr<std::atomic<bool>> loopRunning_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::unique_ptr<Engine> makePlatformEngine(const EngineSettings& settings, std::string* error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "the display cannot be opened";
    return nullptr;
  }
  return std::make_unique<GtkWebkitEngine>(settings);
}

}  // namespace velmo::host
