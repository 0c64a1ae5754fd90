/*
 * Delivers a message by writing its composed text to a new .eml file in the configured folder.
 * prepare runs the composer and keeps either the raw text or the failure in a Prepared; deliver
 * returns such a failure as it is, otherwise creates the folder, writes and syncs a temporary file
 * and renames it. send is the two in a row. A failed folder, create, write, sync or rename step
 * comes back as a transientFailure.
 */
#include "outbox_mailer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "mime.h"

namespace velmo::mail {
namespace {

SendResult ioFailure(const std::string& what, int error) {
  return {SendStatus::transientFailure, "outbox: " + what + ": " + std::strerror(error)};
}

// write may accept only part of the data, so each round resumes at data + done. A call interrupted
// by a signal is retried; a zero or negative result otherwise ends the loop, so it cannot spin
// without progress.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "20261215-114805-<16 hex>.eml": sorts by time, never collides.
std::string fileName() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return std::string(stamp) + "-" + mime::randomHex(8) + ".eml";
}

}  // namespace

OutboxMailer::OutboxMailer(const MailSettings& settings)
    : settings_(settings), composer_(settings) {}

SendResult OutboxMailer::send(const Message& message) { return deliver(prepare(message)); }

Prepared OutboxMailer::prepare(const Message& message) {
  Prepared prepared{message, {}, std::nullopt};
  SendResult failure;
  if (!composer_.compose(message, prepared.raw, failure)) prepared.failure = failure;
  return prepared;
}

SendResult OutboxMailer::deliver(const Prepared& prepared) {
  if (prepared.failure) return *prepared.failure;
  const std::string& raw = prepared.raw;

  namespace fs = std::filesystem;
  const fs::path folder(settings_.outboxDir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ioFailure("cannot create " + mime::printable(folder.string()), ec.value());

  // Written under a hidden temporary name, then renamed: a reader of the folder never sees a
  // half-written message.
  const std::string name = fileName();
  const fs::path temporary = folder / ("." + name + ".tmp");
  const fs::path final = folder / name;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) return ioFailure("cannot create " + mime::printable(temporary.string()), errno);
  const bool written = writeAll(fd, raw) && ::fsync(fd) == 0;
  // Saved before close and unlink, which may overwrite errno. When the write succeeded and rename
  // failed, the fresh errno is used instead.
  const int writeError = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), final.c_str()) != 0) {
    const int error = written ? errno : writeError;
    ::unlink(temporary.c_str());
    return ioFailure("cannot write " + mime::printable(final.string()), error);
  }
  return {SendStatus::sent, {}};
}

}  // namespace velmo::mail
