/*
 * Checks the single-use tokens with which a page pulls a body piece by piece. A first token is
 * claimed through the issuer's callback; resume then parks the body under a fresh token, and
 * claiming that token hands the body back. Bodies left waiting are closed and reported to a drop
 * callback when they idle too long, when the document changes or when the BodyPulls is destroyed.
 * The idle tests pass in their own time points, so none of them has to wait for real time.
 */
#include "services/body_pulls.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "services/unguessable_token.h"

namespace velmo::host {
namespace {

using Clock = BodyPulls::Clock;

// One body behind one first token, as the forwarding service hands it over: once.
struct Issuer {
  std::string token = *unguessableToken();
  std::shared_ptr<ByteQueue> body = std::make_shared<ByteQueue>(16);
  int asked = 0;
  BodyPulls::FirstClaim claim() {
    // Captures this, so the Issuer must stay in place and outlive the BodyPulls that holds the
    // callback; the tests declare it first for that reason.
    return [this](std::string_view given) -> std::shared_ptr<ByteQueue> {
      ++asked;
      // exchange leaves the member null, so a second claim with the right token gets nothing.
      return given == token ? std::exchange(body, nullptr) : nullptr;
    };
  }
};

bool isClosed(ByteQueue& queue) {
  char byte;
  // The deadline is already due, so the probe can't hang on a full queue.
  queue.write("x", Clock::now(), [] { return true; });
  // The order matters: an open, empty queue is not exhausted, so the check stops before read,
  // which would wait for bytes.
  return queue.exhausted() && queue.read(&byte, 1) == 0;
}

TEST(BodyPulls, EachTokenReadsOnceAndTheNextComesWithTheChunk) {
  Issuer issuer;
  BodyPulls pulls(issuer.claim());
  const auto body = pulls.claim(issuer.token);
  ASSERT_TRUE(body);
  EXPECT_FALSE(pulls.claim(issuer.token)) << "a replayed first token";

  // A failed draw becomes an empty string, which the next check reports, instead of a dereferenced
  // empty optional.
  const std::string second = pulls.resume(body).value_or("");
  EXPECT_TRUE(looksLikeToken(second));
  EXPECT_NE(second, issuer.token);
  EXPECT_EQ(pulls.waiting(), 1u);
  EXPECT_EQ(pulls.claim(second), body);
  EXPECT_FALSE(pulls.claim(second)) << "a replayed later token";
  EXPECT_EQ(pulls.waiting(), 0u);
}

TEST(BodyPulls, MalformedOrUnknownTokensReadNothingAndAreNotLookedUp) {
  Issuer issuer;
  BodyPulls pulls(issuer.claim());
  const std::string upper = [&] {
    std::string text = issuer.token;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // Wrong lengths and wrong characters. The "../" and NUL cases keep the token's length, so only
  // their characters can give them away.
  for (const std::string& bad :
       {std::string(), std::string("0"), issuer.token.substr(1), issuer.token + "0",
        std::string(32, 'g'), std::string(4096, 'a'), std::string("../") + issuer.token.substr(3),
        issuer.token.substr(0, 5) + std::string(1, '\0') + issuer.token.substr(6)}) {
    EXPECT_FALSE(pulls.claim(bad)) << bad.size();
  }
  EXPECT_EQ(issuer.asked, 0) << "only well-formed tokens reach the issuer";
  // A token made of digits alone is unchanged by upper-casing. Claiming it here would use up the
  // body that the last check needs.
  if (upper != issuer.token) {
    EXPECT_FALSE(pulls.claim(upper));
  }
  EXPECT_FALSE(pulls.claim(*unguessableToken())) << "well-formed but never issued";
  EXPECT_TRUE(pulls.claim(issuer.token)) << "the real one still works after the attempts";
}

TEST(BodyPulls, TokensDoNotRepeat) {
  BodyPulls pulls({});
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    // insert reports false for a value already in the set. A failed draw gives an empty string, so
    // a second failure would show up as a repeat.
    EXPECT_TRUE(seen.insert(pulls.resume(std::make_shared<ByteQueue>()).value_or("")).second);
  }
}

TEST(BodyPulls, ABodyThePageStoppedPullingIsClosedAfterTheIdleLimit) {
  const auto start = Clock::now();
  // Holds addresses for comparison only; the queues are not read through it.
  std::vector<const ByteQueue*> dropped;
  BodyPulls pulls({}, std::chrono::seconds(60),
                  [&dropped](const ByteQueue& body) { dropped.push_back(&body); });
  auto kept = std::make_shared<ByteQueue>(16);
  auto abandoned = std::make_shared<ByteQueue>(16);
  pulls.resume(abandoned, start);
  // Parked 50 s after the other body, so one sweep can find one of them past the 60 s limit and
  // the other within it.
  const std::string keptToken = *pulls.resume(kept, start + std::chrono::seconds(50));
  // Any later claim sweeps: the abandoned body is 61 s idle, the other 11 s.
  EXPECT_FALSE(pulls.claim(*unguessableToken(), start + std::chrono::seconds(61)));
  EXPECT_TRUE(isClosed(*abandoned));
  EXPECT_FALSE(isClosed(*kept));
  EXPECT_EQ(dropped, std::vector<const ByteQueue*>{abandoned.get()});
  // The sweep must leave the recent body's token usable, here at 12 s idle.
  EXPECT_EQ(pulls.claim(keptToken, start + std::chrono::seconds(62)), kept);
}

TEST(BodyPulls, TheSweepDropsIdleBodiesWithoutWaitingForAnotherPull) {
  const auto start = Clock::now();
  int dropped = 0;
  BodyPulls pulls({}, std::chrono::seconds(60), [&dropped](const ByteQueue&) { ++dropped; });
  auto abandoned = std::make_shared<ByteQueue>(16);
  auto recent = std::make_shared<ByteQueue>(16);
  pulls.resume(abandoned, start);
  pulls.resume(recent, start + std::chrono::seconds(30));
  // The older body is 59 s idle, one second short of the limit. At 61 s it goes, while the other
  // has waited only 31 s.
  pulls.dropIdle(start + std::chrono::seconds(59));
  EXPECT_EQ(dropped, 0) << "nothing idle yet";
  pulls.dropIdle(start + std::chrono::seconds(61));
  EXPECT_TRUE(isClosed(*abandoned));
  EXPECT_FALSE(isClosed(*recent));
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(pulls.waiting(), 1u);
}

TEST(BodyPulls, ANewDocumentDropsEveryBodyTheOldOneHeldTokensFor) {
  int dropped = 0;
  BodyPulls pulls({}, std::chrono::seconds(60), [&dropped](const ByteQueue&) { ++dropped; });
  auto first = std::make_shared<ByteQueue>(16);
  auto second = std::make_shared<ByteQueue>(16);
  const std::string token = *pulls.resume(first);
  pulls.resume(second);
  // Takes no account of idle time: bodies parked a moment ago are closed too.
  pulls.dropAll();
  EXPECT_TRUE(isClosed(*first));
  EXPECT_TRUE(isClosed(*second));
  EXPECT_EQ(dropped, 2);
  EXPECT_FALSE(pulls.claim(token)) << "the old document's token reads nothing";
}

TEST(BodyPulls, WithoutARandomDrawTheBodyIsClosedAndNoTokenIssued) {
  int dropped = 0;
  // The last argument stands in for the random source and reports that it has no bytes to give.
  BodyPulls pulls(
      {}, std::chrono::seconds(60), [&dropped](const ByteQueue&) { ++dropped; },
      [](std::span<unsigned char>) { return false; });
  auto body = std::make_shared<ByteQueue>(16);
  EXPECT_FALSE(pulls.resume(body));
  // Without a token no claim could reach the body, so it is closed at once instead of waiting for
  // the idle limit.
  EXPECT_TRUE(isClosed(*body));
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(pulls.waiting(), 0u);
}

TEST(BodyPulls, ClosingTheWindowClosesEveryWaitingBody) {
  auto waiting = std::make_shared<ByteQueue>(16);
  int dropped = 0;
  {
    // The inner scope destroys pulls before the checks. The counter is declared outside because
    // the destructor still calls the drop callback.
    BodyPulls pulls({}, std::chrono::seconds(60), [&dropped](const ByteQueue&) { ++dropped; });
    pulls.resume(waiting);
    // Only pulls owns this body, so the count of drops is the one sign that it was handled.
    pulls.resume(std::make_shared<ByteQueue>(16));
  }
  EXPECT_TRUE(isClosed(*waiting));
  EXPECT_EQ(dropped, 2);
}

}  // namespace
}  // namespace velmo::host
