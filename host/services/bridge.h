#pragma once
// The host's side of the bridge: one JSON message {id, method, params} in, one JSON answer
// {id, status, result} out (status 0 with the operation's result, 1 with a refusal text). Only
// the operations registered here exist; everything else is refused without side effects.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmo::host {

/// Largest message the endpoint reads; forwarded bodies of the page are small JSON texts.
inline constexpr std::size_t kMaxBridgeMessage = 16 * 1024 * 1024;

/// Answers one call exactly once (later answers are ignored), from the main thread.
class Responder {
 public:
  using Send = std::function<void(std::string)>;
  Responder(nlohmann::json id, Send send);
  void succeed(nlohmann::json result) const;
  void fail(std::string_view reason) const;

 private:
  struct State {
    nlohmann::json id;
    Send send;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

struct BridgeCall {
  nlohmann::json id;
  std::string method;
  nlohmann::json params;
};

/// Reads one message; on failure `error` says why and `id` keeps whatever id could be read
/// (null otherwise) so the page's pending promise still settles.
struct ParsedMessage {
  std::optional<BridgeCall> call;
  nlohmann::json id;
  std::string error;
};
ParsedMessage parseBridgeMessage(std::string_view text);

std::string bridgeAnswer(const nlohmann::json& id, bool ok, const nlohmann::json& result);

class Bridge {
 public:
  using Operation = std::function<void(const nlohmann::json& params, const Responder&)>;
  void add(std::string name, Operation operation);
  /// Never throws; every message gets exactly one answer through `send`, unless an operation
  /// keeps its responder to answer later.
  void handle(std::string_view message, Responder::Send send) const;

 private:
  std::map<std::string, Operation, std::less<>> operations_;
};

}  // namespace velmo::host
