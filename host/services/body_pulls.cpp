/*
 * Keeps each partly read body under a single-use token between two pulls. resume stores it under a
 * fresh token, claim takes it out again, and bodies left too long are closed and reported to the
 * listener. While a chunk is being read the body is out of the map, so dropIdle and dropAll do not
 * reach it.
 */
#include "services/body_pulls.h"

#include <vector>

#include "services/unguessable_token.h"

namespace velmo::host {

BodyPulls::BodyPulls(FirstClaim first, Clock::duration idleLimit, Dropped dropped,
                     RandomFill random)
    : first_(std::move(first)),
      idleLimit_(idleLimit),
      dropped_(std::move(dropped)),
      random_(random) {}

BodyPulls::~BodyPulls() { dropAll(); }

void BodyPulls::dropAll() {
  // Emptied before the listener runs, so a call back into this object finds no body about to be
  // closed.
  auto all = std::move(waiting_);
  waiting_.clear();
  for (auto& [token, waiting] : all) drop(*waiting.body);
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
  // A token not in the map may be a head's first one, which its issuer resolves.
  return first_ ? first_(token) : nullptr;
}

std::optional<std::string> BodyPulls::resume(std::shared_ptr<ByteQueue> body,
                                             Clock::time_point now) {
  std::optional<std::string> token = unguessableToken(random_);
  if (!token) {
    drop(*body);
    return std::nullopt;
  }
  waiting_.insert_or_assign(*token, Waiting{std::move(body), now});
  return token;
}

void BodyPulls::dropIdle(Clock::time_point now) {
  std::vector<std::shared_ptr<ByteQueue>> idle;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // With a limit of 60 s, a wait of exactly 60 s is kept.
    if (now - it->second.since > idleLimit_) {
      idle.push_back(std::move(it->second.body));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  // Told once the map is settled: the listener may call back in.
  for (const auto& body : idle) drop(*body);
}

}  // namespace velmo::host
