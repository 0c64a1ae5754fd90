/*
 * Keeps an entry for each open page request and joins the page's two bridge calls to the
 * Forwarder's worker events. forward checks a request, stores its entry and starts the transfer;
 * onHead answers that call, takeBodyStream hands the queue to its reader, and finish reports the
 * outcome that onEnded records. The end of the transfer and the page's question about it may come
 * in either order, and whichever comes second answers and drops the entry. The map has no lock, so
 * it must be used on the main thread only, where dispatch_ brings the events.
 */
#include "services/forwarding_service.h"

#include <charconv>

#include "services/unguessable_token.h"

namespace velmo::host {

using nlohmann::json;

namespace {

// What a body may hold ahead of the page: enough that the transfer goes on while a chunk is on
// its way to the page.
constexpr std::size_t kBodyQueueBytes = 2 * 1024 * 1024;

// A negative, fractional or textual id gives nothing. nlohmann::json parses 17 as unsigned, but a
// value built from a C++ int counts as signed and is refused.
std::optional<std::uint64_t> requestIdFrom(const json& params) {
  const auto id = params.find("request");
  if (id == params.end() || !id->is_number_unsigned()) return std::nullopt;
  return id->get<std::uint64_t>();
}

}  // namespace

ForwardingService::ForwardingService(Forwarder& forwarder, Dispatch dispatch, RandomFill random)
    : forwarder_(forwarder),
      dispatch_(std::move(dispatch)),
      random_(random),
      alive_(std::make_shared<bool>(true)) {}

ForwardingService::~ForwardingService() {
  // Nothing is answered here: whatever carries the answers (the engine) may be gone already.
  for (auto& [id, pending] : pending_) {
    if (pending.body) pending.body->close();
  }
}

void ForwardingService::dropAll() {
  // The map is emptied before any responder runs, so code reached from an answer sees no
  // half-dropped entry. A late event for one of these ids finds nothing and is ignored, since
  // nextId_ only counts up.
  auto all = std::move(pending_);
  pending_.clear();
  for (auto& [id, pending] : all) {
    if (pending.body) pending.body->close();
    // Answered, so whatever carries the answer (an endpoint request) is released.
    if (pending.headWaiter) pending.headWaiter->fail("requête abandonnée");
    if (pending.endWaiter) pending.endWaiter->fail("requête abandonnée");
  }
}

void ForwardingService::registerOperations(Bridge& bridge) {
  // Both handlers capture this, so the bridge must not call them once the service is destroyed.
  bridge.add("http_forward", [this](const json& params, const Responder& responder) {
    forward(params, responder);
  });
  bridge.add("http_forward_end",
             [this](const json& params, const Responder& responder) { finish(params, responder); });
}

void ForwardingService::forward(const json& params, const Responder& responder) {
  // Sweeping first frees places held by abandoned requests before the limit is tested.
  dropAbandoned();
  auto parsed = parseForwardRequest(params);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    responder.fail(*error);
    return;
  }
  auto& request = std::get<ForwardRequest>(parsed);
  // Checked here as well as in the worker, so a refusal costs no pipe and no thread.
  if (!forwarder_.allowList().allows(request.url)) {
    responder.fail(AllowList::refusal(request.url));
    return;
  }
  // An ended request whose outcome was not collected still takes a place.
  if (pending_.size() >= kMaxOpenRequests) {
    responder.fail("trop de requêtes en cours");
    return;
  }
  std::optional<std::string> token = unguessableToken(random_);
  if (!token) {
    responder.fail("le logiciel n’a pas pu tirer de jeton aléatoire");
    return;
  }
  auto body = std::make_shared<ByteQueue>(kBodyQueueBytes);
  // Taken after the checks, so a refused request uses up no id and leaves no entry.
  const std::uint64_t id = nextId_++;
  Pending pending;
  pending.body = body;
  pending.bodyToken = std::move(*token);
  pending.headWaiter = responder;
  pending.created = std::chrono::steady_clock::now();
  // Stored before the worker starts, so its events find the entry. Entry and worker share the
  // queue, which lets the main thread close it in mid-transfer.
  pending_.emplace(id, std::move(pending));

  // Worker events hop to the main thread; a service already gone ignores them.
  std::weak_ptr<bool> alive = alive_;
  ForwardEvents events;
  events.head = [this, id, alive](ForwardHead head) {
    dispatch_([this, id, alive, head = std::move(head)]() mutable {
      // lock() gives null once the service and its alive_ are destroyed, so onHead is not called
      // on a dead object.
      if (alive.lock()) onHead(id, std::move(head));
    });
  };
  events.ended = [this, id, alive](std::optional<std::string> failure) {
    dispatch_([this, id, alive, failure = std::move(failure)]() mutable {
      if (alive.lock()) onEnded(id, std::move(failure));
    });
  };
  forwarder_.start(std::move(request), std::move(body), std::move(events));
}

void ForwardingService::onHead(std::uint64_t id, ForwardHead head) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  Pending& pending = found->second;
  // Done before the answer is built, so a 204 carries no bodyToken and takeBodyStream finds
  // nothing for it.
  if (statusHasNoBody(head.status) && pending.body) {
    pending.body->close();
    pending.body.reset();
  }
  if (pending.headWaiter) {
    json answer = headToJson(id, head);
    if (pending.body) answer["bodyToken"] = pending.bodyToken;
    pending.headWaiter->succeed(std::move(answer));
    pending.headWaiter.reset();
  }
}

void ForwardingService::onEnded(std::uint64_t id, std::optional<std::string> failure) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  Pending& pending = found->second;
  // If the page has its head but has not asked for the end, the outcome waits here until finish
  // collects it or a sweep removes it.
  pending.ended = true;
  pending.failure = std::move(failure);
  if (pending.headWaiter) {
    // No head ever came: the request itself failed.
    pending.headWaiter->fail(pending.failure.value_or("réponse sans en-têtes"));
    // Must come after the last use of pending, which refers to the entry erased here.
    forget(id);
    return;
  }
  if (pending.endWaiter) {
    if (pending.failure) {
      pending.endWaiter->fail(*pending.failure);
    } else {
      pending.endWaiter->succeed(nullptr);
    }
    forget(id);
  }
}

void ForwardingService::finish(const json& params, const Responder& responder) {
  const auto id = requestIdFrom(params);
  const auto found = id ? pending_.find(*id) : pending_.end();
  if (found == pending_.end()) {
    responder.fail("requête inconnue");
    return;
  }
  Pending& pending = found->second;
  // Asking before the head is answered, or a second time, fails this call alone; the request
  // itself goes on.
  if (pending.headWaiter || pending.endWaiter) {
    responder.fail("requête déjà en attente");
    return;
  }
  // A body the page did not read is not waited for: closing the queue ends the transfer.
  if (pending.body) {
    pending.body->close();
    pending.body.reset();
  }
  // If the transfer is already over, the stored outcome answers at once; otherwise the responder
  // is kept for onEnded.
  if (pending.ended) {
    if (pending.failure) {
      responder.fail(*pending.failure);
    } else {
      responder.succeed(nullptr);
    }
    forget(*id);
    return;
  }
  pending.endWaiter = responder;
}

std::shared_ptr<ByteQueue> ForwardingService::takeBodyStream(std::string_view name) {
  constexpr std::string_view kByToken = "token/";
  if (name.starts_with(kByToken)) {
    name.remove_prefix(kByToken.size());
    if (!looksLikeToken(name)) return nullptr;
    for (auto& [id, pending] : pending_) {
      // An entry still waiting for its head is skipped: its token has not been sent to the page
      // yet.
      if (pending.headWaiter || !pending.body || pending.bodyToken != name) continue;
      pending.bodyToken.clear();
      // Leaving null behind allows one handover, whichever name is used, and keeps finish, forget
      // and the sweep from closing a queue its reader now holds.
      return std::exchange(pending.body, nullptr);
    }
    return nullptr;
  }
  constexpr std::string_view kPrefix = "body/";
  if (!name.starts_with(kPrefix)) return nullptr;
  name.remove_prefix(kPrefix.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  // The rest must be digits to the end: "body/17" gives 17, "body/17x" stops short and "body/" is
  // an error.
  if (error != std::errc() || end != name.data() + name.size()) return nullptr;
  const auto found = pending_.find(id);
  if (found == pending_.end() || found->second.headWaiter) return nullptr;
  found->second.bodyToken.clear();
  return std::exchange(found->second.body, nullptr);
}

void ForwardingService::forget(std::uint64_t id) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  // Still set only if nobody took the queue.
  if (found->second.body) found->second.body->close();
  pending_.erase(found);
}

void ForwardingService::dropAbandoned(std::chrono::steady_clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const bool waiting = it->second.headWaiter || it->second.endWaiter;
    // A transfer still running is kept however old it is. Age counts from the start of the
    // request, not from its end.
    if (!waiting && it->second.ended && now - it->second.created > kAbandonedAfter) {
      if (it->second.body) it->second.body->close();
      // erase returns the next entry, so the loop must not advance again.
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmo::host
