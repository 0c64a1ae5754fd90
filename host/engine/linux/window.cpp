// The window, its web view, where it may navigate, and the event loop.
#include <iostream>

#include "engine/linux/gtk_webkit_engine.h"
#include "engine/navigation_rules.h"

namespace velmo::host {
namespace gtk {

GtkWebkitEngine::GtkWebkitEngine(const EngineSettings& settings) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", settings.dataDirectory.c_str(), "base-cache-directory",
      settings.cacheDirectory.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  registerSchemes();
  g_signal_connect(context_, "download-started", G_CALLBACK(onDownloadStarted), this);
  scripts_ = webkit_user_content_manager_new();
  registerBodyPulls();
}

GtkWebkitEngine::~GtkWebkitEngine() {
  if (sweepSource_ != 0) g_source_remove(sweepSource_);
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

bool GtkWebkitEngine::trust_server_certificate_impl(const std::string& pemFile,
                                                    const std::string& host, std::string* error) {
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

void GtkWebkitEngine::add_start_script_impl(std::string source, bool atStart) {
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

bool GtkWebkitEngine::create_window_impl(const WindowSettings& settings, std::string* error) {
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

void GtkWebkitEngine::navigate_impl(const std::string& url) {
  // The first address names the application origin (the asset table's, or a development
  // server's); the window keeps to it from then on.
  if (appOrigin_.empty()) {
    appOrigin_ = originOf(url);
    appIndex_ = url;
  }
  if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebkitEngine::dispatch_impl(std::function<void()> task) {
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

bool GtkWebkitEngine::open_in_default_handler_impl(const std::string& url, std::string* error) {
  GError* failure = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &failure)) return true;
  if (error) *error = failure != nullptr ? failure->message : "no default handler";
  g_clear_error(&failure);
  return false;
}

bool GtkWebkitEngine::run_impl() {
  if (window_ == nullptr) return false;
  loopRunning_->store(true);
  gtk_main();
  loopRunning_->store(false);
  return true;
}

void GtkWebkitEngine::terminate_impl() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

gboolean GtkWebkitEngine::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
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
void GtkWebkitEngine::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* engine = static_cast<GtkWebkitEngine*>(self);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // What the previous document had open is of no use to the new one.
  engine->dropBodies();
  if (engine->newDocument_) engine->newDocument_();
  if (engine->appOrigin_.empty()) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && mainFrameMayShow(uri, engine->appOrigin_)) return;
  std::cerr << "velmo: the window left the application and was brought back" << std::endl;
  webkit_web_view_load_uri(view, engine->appIndex_.c_str());
}

// The page asks for nothing a browser would prompt for: location, camera, microphone,
// notifications, pointer lock, clipboard, media keys, storage access… all refused.
gboolean GtkWebkitEngine::onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request,
                                              gpointer) {
  std::cerr << "velmo: a permission request was refused (" << G_OBJECT_TYPE_NAME(request) << ")"
            << std::endl;
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace gtk

std::unique_ptr<Engine> makePlatformEngine(const EngineSettings& settings, std::string* error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error) *error = "the display cannot be opened";
    return nullptr;
  }
  return std::make_unique<gtk::GtkWebkitEngine>(settings);
}

}  // namespace velmo::host
