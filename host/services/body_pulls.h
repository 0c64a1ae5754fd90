#pragma once
// Forwarded bodies read by the page in chunks over the engine's script messages, where a
// custom-scheme stream would be slow. Any frame of the window can post those messages, so each
// chunk is asked for with a token that only the application's own document was given: the first
// one comes with the answer's head (through the origin-checked endpoint), every later one with
// the chunk before it. A token is spent by its first use, so a replayed or guessed one reads
// nothing. Main thread only; the chunk itself is read by the engine off the main thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/byte_queue.h"
#include "services/unguessable_token.h"

namespace velmo::host {

class BodyPulls {
 public:
  using Clock = std::chrono::steady_clock;
  /// The body a head's token names, handed over once by whoever issued the token.
  using FirstClaim = std::function<std::shared_ptr<ByteQueue>(std::string_view token)>;

  /// At most this much is carried per message, with kPullsInFlight messages on their way at
  /// once: measured with host/bench/typed_array_probe.cpp, 256 KiB × 4 moves 10 MiB of base64
  /// as fast as 1 MiB × 2 and steadier under load, and the page never holds more than 1 MiB it
  /// has not read.
  static constexpr std::size_t kChunkBytes = 256 * 1024;
  static constexpr std::size_t kPullsInFlight = 4;
  /// How long a chunk keeps filling once its first bytes are in.
  static constexpr auto kGather = std::chrono::milliseconds(5);

  /// Told of each body closed for want of pulls (idle, or the window closing).
  using Dropped = std::function<void(const ByteQueue& body)>;

  explicit BodyPulls(FirstClaim first, Clock::duration idleLimit = std::chrono::seconds(60),
                     Dropped dropped = {}, RandomFill random = systemRandomFill);
  BodyPulls(const BodyPulls&) = delete;
  BodyPulls& operator=(const BodyPulls&) = delete;
  ~BodyPulls();

  /// Spends `token`: the body to read the next chunk from, or nothing for a malformed, unknown
  /// or already spent token. A body whose page stopped pulling for longer than the idle limit is
  /// closed (which ends its transfer) and forgotten.
  std::shared_ptr<ByteQueue> claim(std::string_view token, Clock::time_point now = Clock::now());
  /// After a chunk that did not end the body: the token for the next one; nothing when no
  /// token could be drawn (the body is then closed, and the caller answers with an error).
  std::optional<std::string> resume(std::shared_ptr<ByteQueue> body,
                                    Clock::time_point now = Clock::now());

  /// Closes and forgets the bodies idle for longer than the limit; run on a timer, so a page
  /// that stops pulling does not hold a transfer until some later pull.
  void dropIdle(Clock::time_point now = Clock::now());
  /// Closes and forgets every waiting body: the document that held their tokens is gone.
  void dropAll();

  /// Bodies waiting for their next pull.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    std::shared_ptr<ByteQueue> body;
    Clock::time_point since;
  };
  void drop(ByteQueue& body);

  FirstClaim first_;
  Clock::duration idleLimit_;
  Dropped dropped_;
  RandomFill random_;
  std::map<std::string, Waiting, std::less<>> waiting_;
};

}  // namespace velmo::host
