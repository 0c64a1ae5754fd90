/*
 * Passes bytes from one thread to another through a deque of limited size. Both sides share one
 * mutex and one condition variable, so a state change wakes all waiters and each rechecks its own
 * condition. finish lets the remaining bytes be read before the end, while close discards them at
 * once.
 */
#include "services/byte_queue.h"

#include <algorithm>

namespace velmo::host {

namespace {

// std::copy over a deque's iterators copies a block at a time; copy_n goes byte by byte.
void takeFront(std::deque<char>& bytes, std::size_t count, char* out) {
  const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(count);
  std::copy(bytes.begin(), end, out);
  bytes.erase(bytes.begin(), end);
}

}  // namespace

// At zero there would never be room and no write could advance.
ByteQueue::ByteQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

// Takes what fits and cuts it off the front of the caller's view, so write can call again with the
// rest: 300 KiB offered to an empty 256 KiB queue leaves 44 KiB. Here timedOut ends one wait, not
// the whole write.
ByteQueue::WriteResult ByteQueue::writeSome(std::string_view& bytes,
                                            std::chrono::steady_clock::time_point until) {
  std::unique_lock guard(lock_);
  changed_.wait_until(guard, until, [this] { return closed_ || bytes_.size() < capacity_; });
  if (closed_) return WriteResult::readerGone;
  const std::size_t room = capacity_ - std::min(capacity_, bytes_.size());
  const std::size_t taken = std::min(room, bytes.size());
  if (taken == 0) return WriteResult::timedOut;
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
  bytes.remove_prefix(taken);
  changed_.notify_all();
  return WriteResult::written;
}

void ByteQueue::finish() {
  std::lock_guard guard(lock_);
  finished_ = true;
  changed_.notify_all();
}

std::size_t ByteQueue::read(char* out, std::size_t room) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return closed_ || finished_ || !bytes_.empty(); });
  if (closed_) return 0;
  const std::size_t taken = std::min(room, bytes_.size());
  takeFront(bytes_, taken, out);
  changed_.notify_all();
  return taken;
}

std::size_t ByteQueue::readGathered(char* out, std::size_t room,
                                    std::chrono::steady_clock::duration gather) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return closed_ || finished_ || !bytes_.empty(); });
  // The clock starts once the first bytes are in, not at the call.
  const auto until = std::chrono::steady_clock::now() + gather;
  std::size_t total = 0;
  while (!closed_) {
    const std::size_t taken = std::min(room - total, bytes_.size());
    takeFront(bytes_, taken, out + total);
    total += taken;
    // Lets a writer blocked on a full queue refill it during the gathering.
    if (taken > 0) changed_.notify_all();
    if (total == room || finished_) break;
    if (!changed_.wait_until(guard, until,
                             [this] { return closed_ || finished_ || !bytes_.empty(); })) {
      break;
    }
  }
  // A close during the wait voids what was already copied to out.
  return closed_ ? 0 : total;
}

void ByteQueue::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  bytes_.clear();
  changed_.notify_all();
}

bool ByteQueue::finished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

bool ByteQueue::exhausted() const {
  std::lock_guard guard(lock_);
  return closed_ || (finished_ && bytes_.empty());
}

}  // namespace velmo::host
