#pragma once
// The window and web view behind one interface, so each platform has one backend (GTK 3 +
// WebKitGTK on Linux, WebView2 on Windows). Public methods are the contract and
// forward to the backend's *_impl; nothing outside the backend includes a toolkit header.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/byte_queue.h"

namespace velmo::host {

/// The host's own address schemes: the page's origin and the message endpoint.
inline constexpr std::string_view kAppScheme = "velmo";
inline constexpr std::string_view kAppOrigin = "velmo://app";
inline constexpr std::string_view kAppIndex = "velmo://app/index.html";
inline constexpr std::string_view kEndpointScheme = "velmo-ipc";
inline constexpr std::string_view kEndpointInvoke = "velmo-ipc://host/invoke";

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  bool maximized = true;
  std::span<const unsigned char> iconRgba;  // square, iconSize × iconSize × 4
  int iconSize = 0;
};

struct EngineSettings {
  std::string dataDirectory;  // local storage and the rest of the web view's lasting data
  std::string cacheDirectory;
};

/// One file answered on the application origin.
struct OriginAnswer {
  std::string contentType;
  std::vector<unsigned char> bytes;
  std::string contentPolicy;  // sent as Content-Security-Policy when not empty
};

class Engine {
 public:
  using OriginHandler = std::function<std::optional<OriginAnswer>(std::string_view path)>;
  using Reply = std::function<void(std::string)>;
  /// A message posted to the endpoint by the application origin; `reply` may be kept and
  /// called later, on the main thread.
  using MessageHandler = std::function<void(std::string_view message, Reply reply)>;
  /// A stream read from the endpoint ("body/3"): its queue handed over, or nothing. The engine
  /// closes the queue once its reader is done with it.
  using StreamHandler = std::function<std::shared_ptr<ByteQueue>(std::string_view name)>;
  /// An address outside the application that the user chose by clicking a link.
  using LinkHandler = std::function<void(const std::string& url)>;
  /// The main frame committed a new document: whatever the old one had open is abandoned.
  using DocumentHandler = std::function<void()>;

  virtual ~Engine() = default;

  void serveOrigin(OriginHandler handler) { serve_origin_impl(std::move(handler)); }
  void serveEndpoint(MessageHandler messages, StreamHandler streams) {
    serve_endpoint_impl(std::move(messages), std::move(streams));
  }
  /// Where links the user clicks away from the application go; without it they go nowhere.
  void onLeavingLink(LinkHandler handler) { on_leaving_link_impl(std::move(handler)); }
  /// Called on the main thread each time the main frame commits a new document (a reload, a
  /// page that navigates itself), before any script of that document runs.
  void onNewDocument(DocumentHandler handler) { on_new_document_impl(std::move(handler)); }
  /// Lets the web view accept this server certificate (a PEM file) for one host name, so pages
  /// show pictures from a local test server; other hosts keep every certificate check.
  bool trustServerCertificate(const std::string& pemFile, const std::string& host,
                              std::string* error) {
    return trust_server_certificate_impl(pemFile, host, error);
  }
  /// Runs in every document of the application origin before the page's own scripts.
  void addStartScript(std::string source) { add_start_script_impl(std::move(source), true); }
  /// Runs once a document has loaded (test probes).
  void addEndScript(std::string source) { add_start_script_impl(std::move(source), false); }
  bool createWindow(const WindowSettings& settings, std::string* error) {
    return create_window_impl(settings, error);
  }
  void navigate(const std::string& url) { navigate_impl(url); }
  /// Runs `task` on the main thread while the event loop runs; callable from any thread. A task
  /// handed over before the loop starts waits for it; one handed over after it ended is dropped.
  void dispatch(std::function<void()> task) { dispatch_impl(std::move(task)); }
  /// Hands an address to the system's default handler (browser, mail, telephony).
  bool openInDefaultHandler(const std::string& url, std::string* error) {
    return open_in_default_handler_impl(url, error);
  }
  /// Runs the event loop until the window closes; false (and `error` set) when the loop, or the
  /// web view it waited for, could not run.
  bool run(std::string* error = nullptr) {
    if (run_impl()) return true;
    if (error) *error = run_failure_impl();
    return false;
  }
  void terminate() { terminate_impl(); }

 protected:
  virtual void serve_origin_impl(OriginHandler handler) = 0;
  virtual void serve_endpoint_impl(MessageHandler messages, StreamHandler streams) = 0;
  // WebView2 hands links to its own new-window and navigation events, and its builds never take
  // a test certificate: those engines keep these two defaults.
  virtual void on_leaving_link_impl(LinkHandler /*handler*/) {}
  // Engines that do not report new documents leave abandoned requests to the periodic sweep.
  virtual void on_new_document_impl(DocumentHandler /*handler*/) {}
  virtual bool trust_server_certificate_impl(const std::string& /*pemFile*/,
                                             const std::string& /*host*/, std::string* error) {
    if (error) *error = "a test server certificate is not supported on this platform";
    return false;
  }
  virtual void add_start_script_impl(std::string source, bool atStart) = 0;
  virtual bool create_window_impl(const WindowSettings& settings, std::string* error) = 0;
  virtual void navigate_impl(const std::string& url) = 0;
  virtual void dispatch_impl(std::function<void()> task) = 0;
  virtual bool open_in_default_handler_impl(const std::string& url, std::string* error) = 0;
  virtual bool run_impl() = 0;
  virtual std::string run_failure_impl() const { return {}; }
  virtual void terminate_impl() = 0;
};

/// The backend of this platform; nothing (and `error` set) when the toolkit cannot start,
/// e.g. without a display.
std::unique_ptr<Engine> makePlatformEngine(const EngineSettings& settings, std::string* error);

}  // namespace velmo::host
