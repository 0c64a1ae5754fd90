#pragma once
// HTTP forwarding as the page sees it through the bridge:
//   "http_forward" {method, url, headers, body} → {request, status, statusText, url, headers,
//       hasBody} as soon as the head is in (or the failure, e.g. an address outside the list);
//   the body is then read from the stream named "body/<request>" of the message endpoint, or,
//   where the engine pulls bodies in chunks, from "token/<bodyToken>" (the head's `bodyToken`);
//   "http_forward_end" {request} → null once the body ended cleanly, or the failure that cut it.
// All bookkeeping runs on the main thread; the forwarder's worker events are posted to it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/bridge.h"
#include "services/forwarder.h"
#include "services/unguessable_token.h"

namespace velmo::host {

class ForwardingService {
 public:
  /// Runs a function on the main thread; callable from any thread.
  using Dispatch = std::function<void(std::function<void()>)>;

  /// Requests a page may have open at once (waiting for their head, or with a body not yet
  /// collected); more are refused until some end.
  static constexpr std::size_t kMaxOpenRequests = 64;

  /// A request abandoned by its page (its end never collected) is dropped this long after it
  /// started, at the next sweep.
  static constexpr auto kAbandonedAfter = std::chrono::minutes(5);

  ForwardingService(Forwarder& forwarder, Dispatch dispatch, RandomFill random = systemRandomFill);
  ~ForwardingService();

  void registerOperations(Bridge& bridge);

  /// The body stream of a request, handed over once ("body/17", or "token/<its bodyToken>" →
  /// its queue); nothing for an unknown, bodiless or already taken request. The caller reads it
  /// and closes it when done.
  std::shared_ptr<ByteQueue> takeBodyStream(std::string_view name);

  std::size_t openRequests() const { return pending_.size(); }

  /// Drops the requests abandoned for longer than kAbandonedAfter (run on a timer).
  void dropAbandoned(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  /// The document that made every open request is gone: their bodies are closed (which ends
  /// their transfers) and nothing is answered.
  void dropAll();

 private:
  struct Pending {
    std::shared_ptr<ByteQueue> body;
    std::string bodyToken;
    std::optional<Responder> headWaiter;
    std::optional<Responder> endWaiter;
    bool ended = false;
    std::optional<std::string> failure;
    std::chrono::steady_clock::time_point created;
  };
  void forward(const nlohmann::json& params, const Responder& responder);
  void finish(const nlohmann::json& params, const Responder& responder);
  void onHead(std::uint64_t id, ForwardHead head);
  void onEnded(std::uint64_t id, std::optional<std::string> failure);
  void forget(std::uint64_t id);

  Forwarder& forwarder_;
  Dispatch dispatch_;
  RandomFill random_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::shared_ptr<bool> alive_;
};

}  // namespace velmo::host
