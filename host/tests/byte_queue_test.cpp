#include "services/byte_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace velmo::host {
namespace {

const auto kFarAway = std::chrono::steady_clock::now() + std::chrono::hours(1);
const auto kAlways = [] { return true; };

std::string readAll(ByteQueue& queue, std::size_t room) {
  std::string out;
  std::string buffer(room, '\0');
  while (const std::size_t got = queue.read(buffer.data(), buffer.size()))
    out.append(buffer, 0, got);
  return out;
}

TEST(ByteQueue, BytesArriveWholeAndInOrderThroughASmallQueue) {
  ByteQueue queue(7);  // far smaller than the writes, so the writer waits for the reader often
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += std::to_string(i) + ",";
  std::thread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 333) {
      ASSERT_EQ(queue.write(std::string_view(sent).substr(at, 333), kFarAway, kAlways),
                ByteQueue::WriteResult::written);
    }
    queue.finish();
  });
  EXPECT_EQ(readAll(queue, 5), sent);
  writer.join();
  EXPECT_TRUE(queue.finished());
}

TEST(ByteQueue, AReaderThatGoesAwayReleasesTheWriter) {
  ByteQueue queue(4);
  std::atomic<int> result{-1};
  std::thread writer([&] {
    result = static_cast<int>(queue.write("far more than four bytes", kFarAway, kAlways));
  });
  char first[2];
  EXPECT_EQ(queue.read(first, sizeof first), 2u);
  queue.close();
  writer.join();
  EXPECT_EQ(result, static_cast<int>(ByteQueue::WriteResult::readerGone));
  EXPECT_EQ(queue.read(first, sizeof first), 0u);  // a closed queue reads as ended
}

TEST(ByteQueue, AWriterNobodyReadsStopsAtItsDeadlineOrWhenToldTo) {
  ByteQueue queue(4);
  EXPECT_EQ(queue.write("late", std::chrono::steady_clock::now(), kAlways),
            ByteQueue::WriteResult::timedOut);
  // Told to stop once the queue is full: what fitted stays for the reader.
  int asked = 0;
  EXPECT_EQ(queue.write("12345678", kFarAway, [&asked] { return asked++ == 0; }),
            ByteQueue::WriteResult::readerGone);
  queue.finish();
  EXPECT_EQ(readAll(queue, 16), "1234");
}

}  // namespace
}  // namespace velmo::host
