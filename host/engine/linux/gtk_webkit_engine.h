#pragma once
// The Linux backend: GTK 3 window, WebKitGTK 4.1 web view. The only part of the host that
// includes the toolkit. One class, its members defined by concern:
//   window.cpp          the window, the web view, navigation rules, the event loop
//   schemes.cpp         the application origin and the message endpoint (custom schemes)
//   queue_stream.cpp    a forwarded body as a GIO input stream
//   body_bridge.cpp     forwarded bodies pulled over script messages
//   downloads.cpp       the page's own exports and the save dialog
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "services/body_pulls.h"

namespace velmo::host::gtk {

// The script message handler the bridge script pulls forwarded bodies from.
inline constexpr const char* kBodyPullHandler = "velmoBody";

class GtkWebkitEngine final : public Engine {
 public:
  explicit GtkWebkitEngine(const EngineSettings& settings);
  ~GtkWebkitEngine() override;

 protected:
  void serve_origin_impl(OriginHandler handler) override { origin_ = std::move(handler); }
  void serve_endpoint_impl(MessageHandler messages, StreamHandler streams) override;
  void on_leaving_link_impl(LinkHandler handler) override { leavingLink_ = std::move(handler); }
  void on_new_document_impl(DocumentHandler handler) override { newDocument_ = std::move(handler); }
  bool trust_server_certificate_impl(const std::string& pemFile, const std::string& host,
                                     std::string* error) override;
  void add_start_script_impl(std::string source, bool atStart) override;
  bool create_window_impl(const WindowSettings& settings, std::string* error) override;
  void navigate_impl(const std::string& url) override;
  void dispatch_impl(std::function<void()> task) override;
  bool open_in_default_handler_impl(const std::string& url, std::string* error) override;
  bool run_impl() override;
  void terminate_impl() override;

 private:
  // schemes.cpp
  void registerSchemes();
  static void onOrigin(WebKitURISchemeRequest* request, gpointer self);
  static void onEndpoint(WebKitURISchemeRequest* request, gpointer self);

  // body_bridge.cpp
  struct Pull {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  struct Chunk;
  struct Reader;
  void registerBodyPulls();
  static gboolean onBodyPull(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void readAhead(const std::shared_ptr<Reader>& reader);
  /// The document that held the bodies' tokens is gone: every body it was reading is closed.
  void dropBodies();
  static gboolean onSweep(gpointer self);
  void deliver(const std::shared_ptr<Reader>& reader);

  // window.cpp
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer);

  // downloads.cpp
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self);
  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggestedName,
                                      gpointer self);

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
  guint sweepSource_ = 0;
  LinkHandler leavingLink_;
  DocumentHandler newDocument_;
  std::string appOrigin_;
  std::string appIndex_;
  std::shared_ptr<std::atomic<bool>> loopRunning_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmo::host::gtk
