// The one door between the page's core and the world around it.
//
// The core does no I/O of its own: every request, stored value, timer, clock reading, console
// line and history change goes through a Ports object handed to the App at construction. The
// browser (through the WebAssembly glue) and the native tests each provide one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/js/fetch.h"

namespace velmo::core {

// One outgoing request: method, absolute address, headers in sending order (names written as
// the core writes them), and an optional body (unset = no body; a body without a Content-Type
// header goes with the default plain-text content type).
using HttpHeader = velmo::js::HttpHeader;
using HttpRequest = velmo::js::HttpRequest;

class Ports {
 public:
  virtual ~Ports() = default;

  // Starts a request. Its outcome comes back later, never from inside this call, through
  // App::httpCompleted(id, status, body) or App::httpFailed(id, reason).
  virtual void httpRequest(std::uint32_t id, const HttpRequest& request) = 0;

  // Persistent key-value store of the page (the web view's local storage).
  virtual std::optional<std::string> storageGet(std::string_view key) = 0;
  virtual void storageSet(std::string_view key, std::string_view value) = 0;
  virtual void storageRemove(std::string_view key) = 0;

  // Calls App::timerFired(id) once, `ms` milliseconds from now, never from inside this call.
  virtual void startTimer(std::uint32_t id, double ms) = 0;

  // The current instant, milliseconds since the epoch (a double so it crosses into JavaScript
  // unchanged; whole milliseconds).
  virtual double now() = 0;

  // One diagnostic line for the page's console.
  virtual void consoleLine(std::string_view line) = 0;

  // The page's own address, as the browser shows it (scheme, host, path, query).
  virtual std::string pageAddress() = 0;
  // Replaces the current history entry by `url` (no reload, same title).
  virtual void replaceHistory(std::string_view url) = 0;

  // After the next render, scroll the element registered under `refName` into view (smooth,
  // aligned to its top). A missing element is ignored by the implementation.
  virtual void scrollIntoView(std::string_view refName) = 0;

  // True when the page runs inside the desktop host (its bridge is present).
  virtual bool insideHost() = 0;

  // Development aid: expose the running app as the page's global `currentApp`.
  virtual void publishCurrentApp() = 0;

  // Opens an address in a new window (the host hands it to the default browser).
  virtual void openUrl(std::string_view url) = 0;
};

}  // namespace velmo::core
