#include "services/body_pulls.h"

#include "services/unguessable_token.h"

namespace velmo::host {

BodyPulls::BodyPulls(FirstClaim first, Clock::duration idleLimit, Dropped dropped)
    : first_(std::move(first)), idleLimit_(idleLimit), dropped_(std::move(dropped)) {}

BodyPulls::~BodyPulls() {
  for (auto& [token, waiting] : waiting_) drop(*waiting.body);
}

void BodyPulls::drop(ByteQueue& body) {
  body.close();
  if (dropped_) dropped_(body);
}

std::shared_ptr<ByteQueue> BodyPulls::claim(std::string_view token, Clock::time_point now) {
  dropIdle(now);
  if (!looksLikeToken(token)) return nullptr;
  const auto found = waiting_.find(token);
  if (found != waiting_.end()) {
    auto body = std::move(found->second.body);
    waiting_.erase(found);
    return body;
  }
  return first_ ? first_(token) : nullptr;
}

std::string BodyPulls::resume(std::shared_ptr<ByteQueue> body, Clock::time_point now) {
  std::string token = unguessableToken();
  waiting_.insert_or_assign(token, Waiting{std::move(body), now});
  return token;
}

void BodyPulls::dropIdle(Clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (now - it->second.since > idleLimit_) {
      drop(*it->second.body);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmo::host
