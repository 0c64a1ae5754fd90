/*
 * Checks the base64 encoding of body bytes and the step that turns queued bytes into one chunk for
 * the page. The tests write to a ByteQueue and read it on the same thread, so what they write must
 * fit the queue's capacity. A chunk carries its data, whether the body has ended and any failure.
 */
#include "services/body_chunk.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmo::host {
namespace {

using Clock = std::chrono::steady_clock;

bool writeAll(ByteQueue& queue, std::string_view bytes) {
  return queue.write(bytes, Clock::now() + std::chrono::seconds(5), [] { return true; }) ==
         ByteQueue::WriteResult::written;
}

TEST(BodyChunk, Base64OfEveryTailLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64Encode(bytes), encoded);
}

TEST(BodyChunk, ChunksThenTheEnd) {
  ByteQueue queue(64);
  ASSERT_TRUE(writeAll(queue, "bonjour"));
  // Room for 4 of the 7 bytes: "bonj" comes now, and "our" waits for the next read, so this chunk
  // must not report the end.
  const BodyChunk first = readBodyChunk(queue, 4, std::chrono::milliseconds(1));
  EXPECT_EQ(first.base64, base64Encode("bonj"));
  EXPECT_FALSE(first.ended);
  EXPECT_FALSE(first.failure);
  queue.finish();
  const BodyChunk last = readBodyChunk(queue, 64, std::chrono::milliseconds(1));
  EXPECT_EQ(last.base64, base64Encode("our"));
  EXPECT_TRUE(last.ended);
  EXPECT_FALSE(last.failure);
}

// No memory for the chunk: the page must learn that the body was cut, not see a clean end.
TEST(BodyChunk, NoMemoryForAChunkFailsTheBodyInsteadOfEndingIt) {
  ByteQueue queue(64);
  ASSERT_TRUE(writeAll(queue, "bonjour"));
  BodyChunk chunk;
  // Half the range of size_t can't be allocated on any machine, so the failure is certain. It must
  // come back in the chunk instead of as an exception.
  EXPECT_NO_THROW(chunk = readBodyChunk(queue, std::numeric_limits<std::size_t>::max() / 2,
                                        std::chrono::milliseconds(1)));
  ASSERT_TRUE(chunk.failure);
  EXPECT_EQ(*chunk.failure, kChunkUnreadable);
  EXPECT_TRUE(chunk.ended);
  EXPECT_TRUE(chunk.base64.empty());
  EXPECT_TRUE(queue.exhausted()) << "closed, so the transfer behind it ends";
}

}  // namespace
}  // namespace velmo::host
