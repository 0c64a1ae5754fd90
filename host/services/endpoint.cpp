/*
 * Decides what a request to the host's endpoint may do and sees that a message gets a single
 * answer. The route comes from origin, method and address; a message then goes to the handler,
 * whose reply may come after deliverEndpointMessage has returned.
 */
#include "services/endpoint.h"

#include <atomic>
#include <memory>

#include "engine/engine.h"

namespace velmo::host {

EndpointTarget routeEndpointRequest(std::string_view method, std::string_view uri,
                                    std::optional<std::string_view> origin) {
  // Tested first, so another origin gets the same refusal whatever address it tries.
  if (!origin || *origin != kAppOrigin) return {EndpointRoute::refused, {}};
  if (method == "POST" && uri == kEndpointInvoke) return {EndpointRoute::message, {}};
  constexpr std::string_view kRoot = "velmo-ipc://host/";
  // The bare root, with no name after it, falls through to unknown.
  if (method == "GET" && uri.starts_with(kRoot) && uri.size() > kRoot.size()) {
    return {EndpointRoute::stream, std::string(uri.substr(kRoot.size()))};
  }
  return {EndpointRoute::unknown, {}};
}

void deliverEndpointMessage(const MessageHandlerFunction& handler, std::string_view message,
                            std::function<void(EndpointAnswer)> finish) {
  // Shared by the reply and the fallback, and kept alive by any copy of the reply; the atomic flag
  // lets the first of them win.
  struct Once {
    std::atomic<bool> answered{false};
    std::function<void(EndpointAnswer)> finish;
    void answer(EndpointAnswer reply) {
      if (answered.exchange(true)) return;
      finish(std::move(reply));
      finish = nullptr;  // lets the engine's request go as soon as it is answered
    }
  };
  auto once = std::make_shared<Once>();
  once->finish = std::move(finish);
  try {
    if (handler) {
      handler(message, [once](std::string text) {
        once->answer({200, "application/json", std::move(text)});
      });
      return;
    }
  } catch (...) {
    // Answered below, unless the handler answered before throwing.
  }
  once->answer({500, "text/plain; charset=utf-8", "message non traité"});
}

}  // namespace velmo::host
