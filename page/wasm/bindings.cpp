// Every JavaScript binding of the page's module. The core knows nothing of Emscripten: this file
// adapts it. Failures cross the boundary as values: each entry point returns an empty text on
// success and a French message otherwise, so a C++ exception never reaches JavaScript.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmo/time/formats.h"

#ifdef VELMO_PAGE_WITH_CORE
#include "velmo/core/app.h"
#include "velmo/core/ports.h"
#endif

namespace {

using emscripten::val;

// Runs one step of the core and turns any escaping exception into a message.
template <class F>
std::string guarded(F&& step) {
  try {
    std::forward<F>(step)();
    return {};
  } catch (const std::exception& e) {
    return std::string("Erreur interne : ") + e.what();
  } catch (...) {
    return "Erreur interne inconnue";
  }
}

std::string formatLongDate(double instantMs) {
  try {
    return velmo::time::newIntlDateTimeFormat(static_cast<velmo::time::Instant>(instantMs),
                                              velmo::time::Format::kLongDate);
  } catch (...) {
    return {};
  }
}

#ifdef VELMO_PAGE_WITH_CORE

// The browser side of every port lives in JavaScript (bridge/ports.ts); this adapter only
// converts arguments. The JavaScript functions never throw and never call back synchronously.
class JsPorts final : public velmo::core::Ports {
 public:
  explicit JsPorts(val js) : js_(std::move(js)) {}

  void httpRequest(std::uint32_t id, const velmo::core::HttpRequest& request) override {
    val headers = val::array();
    for (const auto& h : request.headers) {
      val pair = val::array();
      pair.call<void>("push", h.name);
      pair.call<void>("push", h.value);
      headers.call<void>("push", pair);
    }
    val body = request.body ? val(*request.body) : val::null();
    js_.call<void>("httpRequest", id, request.method, request.url, headers, body);
  }

  std::optional<std::string> storageGet(std::string_view key) override {
    val v = js_.call<val>("storageGet", std::string(key));
    if (!v.isString()) return std::nullopt;
    return v.as<std::string>();
  }
  void storageSet(std::string_view key, std::string_view value) override {
    js_.call<void>("storageSet", std::string(key), std::string(value));
  }
  void storageRemove(std::string_view key) override {
    js_.call<void>("storageRemove", std::string(key));
  }
  void startTimer(std::uint32_t id, double ms) override { js_.call<void>("startTimer", id, ms); }
  double now() override { return js_.call<double>("now"); }
  void consoleLine(std::string_view line) override {
    js_.call<void>("consoleLine", std::string(line));
  }
  std::string pageAddress() override { return js_.call<std::string>("pageAddress"); }
  void replaceHistory(std::string_view url) override {
    js_.call<void>("replaceHistory", std::string(url));
  }
  void scrollIntoView(std::string_view refName) override {
    js_.call<void>("scrollIntoView", std::string(refName));
  }
  bool insideHost() override { return js_.call<bool>("insideHost"); }
  void publishCurrentApp() override { js_.call<void>("publishCurrentApp"); }
  void openUrl(std::string_view url) override { js_.call<void>("openUrl", std::string(url)); }

 private:
  val js_;
};

// The view model as JavaScript sees it. Owns the ports adapter, which must outlive the App.
class PageCore {
 public:
  PageCore(val ports, const std::string& settingsJson)
      : ports_(std::move(ports)), app_(ports_, velmo::core::settingsFromJson(settingsJson)) {}

  std::string start() {
    return step([&] { app_.start(); });
  }
  std::string command(const std::string& name, const std::string& argsJson) {
    return step([&] { app_.command(name, argsJson); });
  }
  std::string httpCompleted(std::uint32_t id, int status, const std::string& body) {
    return step([&] { app_.httpCompleted(id, status, body); });
  }
  std::string httpFailed(std::uint32_t id, const std::string& reason) {
    return step([&] { app_.httpFailed(id, reason); });
  }
  std::string timerFired(std::uint32_t id) {
    return step([&] { app_.timerFired(id); });
  }
  std::string snapshot() const {
    try {
      return app_.snapshotJson();
    } catch (...) {
      return {};
    }
  }
  // The slices changed since the last call; the glue keeps the others.
  std::string snapshotChanges() {
    try {
      return app_.takeSnapshotChanges();
    } catch (...) {
      return {};
    }
  }

 private:
  // The faults the core caught inside the step travel the same way as one escaping it: back to
  // the glue as the step's message.
  template <class F>
  std::string step(F&& body) {
    std::string escaped = guarded(std::forward<F>(body));
    std::string caught;
    try {
      caught = app_.takeFaults();
    } catch (...) {
    }
    if (caught.empty()) return escaped;
    return escaped.empty() ? "Erreur interne : " + caught : escaped + "\n" + caught;
  }

  JsPorts ports_;
  velmo::core::App app_;
};

#endif

}  // namespace

EMSCRIPTEN_BINDINGS(velmo_page) {
  emscripten::function("formatLongDate", &formatLongDate);
#ifdef VELMO_PAGE_WITH_CORE
  emscripten::class_<PageCore>("PageCore")
      .constructor<val, const std::string&>()
      .function("start", &PageCore::start)
      .function("command", &PageCore::command)
      .function("httpCompleted", &PageCore::httpCompleted)
      .function("httpFailed", &PageCore::httpFailed)
      .function("timerFired", &PageCore::timerFired)
      .function("snapshot", &PageCore::snapshot)
      .function("snapshotChanges", &PageCore::snapshotChanges);
#endif
}
