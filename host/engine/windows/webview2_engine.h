#pragma once
// The Windows backend: a Win32 window and a WebView2 web view, split by concern into this
// folder's files (window and loop, the runtime and its view, the two schemes and their streams,
// the bridge's endpoint, navigation, links and downloads). Only this folder includes WebView2
// or window headers. The loader DLL is loaded at run time, so a machine without it (or without
// the runtime) gets a clear message instead of a loader error.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/windows/com_support.h"

namespace velmo::host::windows {

// "velmo://app/assets/x.js?v=1#top" → "/assets/x.js".
std::string pathOf(std::string_view uri);
// "velmo://app/index.html" → "velmo://app".
std::string originOf(std::string_view uri);

class WebView2Engine;

// What a thread of the engine's own holds to hand work to the UI thread: the engine while it
// lives, nothing once it is gone.
struct Lifeline {
  std::mutex lock;
  WebView2Engine* engine = nullptr;
  /// Hands `task` to the UI thread if the engine still lives; false otherwise.
  bool dispatch(std::function<void()> task);
};

class WebView2Engine final : public Engine {
 public:
  explicit WebView2Engine(const EngineSettings& settings);
  ~WebView2Engine() override;

 protected:
  void serve_origin_impl(OriginHandler handler) override { origin_ = std::move(handler); }
  void serve_endpoint_impl(MessageHandler messages, StreamHandler streams) override {
    messages_ = std::move(messages);
    streams_ = std::move(streams);
  }
  void add_start_script_impl(std::string source, bool atStart) override;
  bool create_window_impl(const WindowSettings& settings, std::string* error) override;
  void navigate_impl(const std::string& url) override;
  void dispatch_impl(std::function<void()> task) override;
  bool open_in_default_handler_impl(const std::string& url, std::string* error) override;
  bool run_impl() override;
  std::string run_failure_impl() const override { return failure_; }
  void terminate_impl() override;

 private:
  // window.cpp
  void setWindowIcon(const WindowSettings& settings);
  void resize();
  void runTasks();
  static LRESULT CALLBACK onDispatcherMessage(HWND window, UINT message, WPARAM w, LPARAM l);
  static LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM w, LPARAM l);
  // runtime.cpp
  bool startEnvironment(std::string* error);
  void fail(std::string why);
  void setUpView();
  void registerStartScripts();
  void watchProcesses();
  bool runtimeIsRecentEnough(std::string* error);
  // schemes.cpp
  HRESULT onResource(ICoreWebView2WebResourceRequestedEventArgs* args);
  void respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
               const std::string& contentType, const std::string& body,
               const std::string& policy = {});
  void respondWithStream(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                         const std::string& contentType, IStream* stream,
                         const std::string& policy = {});
  void respondWithBody(ICoreWebView2WebResourceRequestedEventArgs* args,
                       std::shared_ptr<ByteQueue> queue);
  void respondToPreflight(ICoreWebView2WebResourceRequestedEventArgs* args);
  // bridge.cpp
  void onEndpointMessage(ICoreWebView2WebResourceRequestedEventArgs* args,
                         ICoreWebView2WebResourceRequest* request);
  // navigation.cpp
  void watchNavigation();
  void onDownload(ICoreWebView2DownloadStartingEventArgs* args);
  void on_leaving_link_impl(LinkHandler handler) override { leavingLink_ = std::move(handler); }

  EngineSettings settings_;
  HWND dispatcher_ = nullptr;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  HMODULE loader_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  std::vector<std::wstring> scripts_;
  std::size_t scriptsPending_ = 1;  // until registerStartScripts counts them
  std::wstring pendingAddress_;
  std::string allowedOrigin_;
  std::string failure_;
  OriginHandler origin_;
  MessageHandler messages_;
  StreamHandler streams_;
  LinkHandler leavingLink_;
  // Lets threads of the engine's own hand work to the UI thread only while the engine lives.
  std::shared_ptr<Lifeline> lifeline_;
  std::mutex tasksLock_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace velmo::host::windows
