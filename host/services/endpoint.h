#pragma once
// The host's message endpoint as every engine answers it: who may call, what each address does,
// and exactly one answer per message whatever the operation does.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::host {

enum class EndpointRoute { refused, message, stream, unknown };

struct EndpointTarget {
  EndpointRoute route = EndpointRoute::unknown;
  std::string streamName;  // for `stream`: "body/17"
};

/// `origin` is the request's Origin header, absent when it had none. Engines run the endpoint's
/// handler even for documents whose answers cross-origin rules will hide, so only the
/// application origin is served.
EndpointTarget routeEndpointRequest(std::string_view method, std::string_view uri,
                                    std::optional<std::string_view> origin);

struct EndpointAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

using MessageReply = std::function<void(std::string)>;
using MessageHandlerFunction = std::function<void(std::string_view, MessageReply)>;

/// Gives `message` to `handler` with a reply that may be kept and called later; `finish` is
/// called exactly once: with the first reply, or with a 500 answer when the handler throws (or
/// is missing) before replying. Later replies are dropped.
void deliverEndpointMessage(const MessageHandlerFunction& handler, std::string_view message,
                            std::function<void(EndpointAnswer)> finish);

}  // namespace velmo::host
