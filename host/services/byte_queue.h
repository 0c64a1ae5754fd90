#pragma once
// One forwarded body on its way from a worker thread to the web view, whatever the engine: the
// worker writes, the engine's stream (a GInputStream, an IStream) reads. The queue holds a bounded
// amount, so a page that reads slowly slows the transfer instead of filling memory.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace velmo::host {

class ByteQueue {
 public:
  explicit ByteQueue(std::size_t capacity = 256 * 1024);
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  enum class WriteResult { written, readerGone, timedOut };
  /// Blocks while the queue is full, at most until `deadline`; `keepGoing` is asked between
  /// waits so a closing host is not held up.
  template <typename KeepGoing>
  WriteResult write(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                    KeepGoing keepGoing);
  /// The writer is done: the reader gets what is left, then the end.
  void finish();

  /// Blocks until bytes or the end are there; 0 means the end (or a closed queue).
  std::size_t read(char* out, std::size_t room);
  /// As `read`, then keeps filling `out` with what the writer adds during `gather` after the
  /// first bytes, so a reader that pays per call (a message to the page) makes fewer, larger
  /// calls; a slow writer still gets its bytes through after `gather`.
  std::size_t readGathered(char* out, std::size_t room, std::chrono::steady_clock::duration gather);
  /// The reader gives up: pending and later writes are dropped, a blocked writer returns.
  void close();

  bool finished() const;
  /// Nothing more will come: the writer finished and everything was read, or the queue closed.
  bool exhausted() const;

 private:
  WriteResult writeSome(std::string_view& bytes, std::chrono::steady_clock::time_point until);

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<char> bytes_;
  bool finished_ = false;
  bool closed_ = false;
};

template <typename KeepGoing>
ByteQueue::WriteResult ByteQueue::write(std::string_view bytes,
                                        std::chrono::steady_clock::time_point deadline,
                                        KeepGoing keepGoing) {
  constexpr auto kSlice = std::chrono::milliseconds(200);
  while (!bytes.empty()) {
    if (!keepGoing()) return WriteResult::readerGone;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WriteResult::timedOut;
    const WriteResult result = writeSome(bytes, std::min(deadline, now + kSlice));
    if (result == WriteResult::readerGone) return result;
  }
  return WriteResult::written;
}

}  // namespace velmo::host
