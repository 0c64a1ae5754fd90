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

TEST(ByteQueue, AGatheredReadTakesWhatTheWriterAddsMeanwhileUpToItsRoom) {
  ByteQueue queue(1024);
  std::thread writer([&] {
    queue.write("ab", kFarAway, kAlways);
    // Written while the reader already holds its first bytes and waits for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.write("cdef", kFarAway, kAlways);
    queue.write("ghij", kFarAway, kAlways);
  });
  std::string out(8, '\0');
  const std::size_t got = queue.readGathered(out.data(), out.size(), std::chrono::seconds(30));
  writer.join();
  // Full room: it stopped there instead of waiting out the gather time, and kept the rest.
  EXPECT_EQ(out.substr(0, got), "abcdefgh");
  queue.finish();
  EXPECT_EQ(readAll(queue, 16), "ij");
}

TEST(ByteQueue, AGatheredReadEndsWithTheBodyOrAfterItsGatherTime) {
  struct Case {
    const char* what;
    bool finishAfter;
    std::string expected;
    bool exhausted;
  };
  for (const Case& c : {Case{"the writer finishes", true, "tail", true},
                        Case{"a writer that goes quiet", false, "tail", false}}) {
    ByteQueue queue(64);
    queue.write("tail", kFarAway, kAlways);
    if (c.finishAfter) queue.finish();
    std::string out(64, '\0');
    const std::size_t got = queue.readGathered(
        out.data(), out.size(), std::chrono::milliseconds(c.finishAfter ? 60000 : 30));
    EXPECT_EQ(out.substr(0, got), c.expected) << c.what;
    EXPECT_EQ(queue.exhausted(), c.exhausted) << c.what;
  }
  // A closed queue reads as ended, whatever it held.
  ByteQueue closed(64);
  closed.write("lost", kFarAway, kAlways);
  closed.close();
  char room[8];
  EXPECT_EQ(closed.readGathered(room, sizeof room, std::chrono::seconds(1)), 0u);
  EXPECT_TRUE(closed.exhausted());
}

TEST(ByteQueue, AGatheredReadWaitsForTheFirstBytes) {
  ByteQueue queue(64);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.write("late", kFarAway, kAlways);
    queue.finish();
  });
  char room[16];
  // A zero gather still waits for the first bytes: an empty chunk would read as the end.
  const std::size_t got = queue.readGathered(room, sizeof room, std::chrono::milliseconds(0));
  writer.join();
  EXPECT_EQ(std::string(room, got), "late");
}

}  // namespace
}  // namespace velmo::host
