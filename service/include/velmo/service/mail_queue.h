// Mail leaves from the database's outbox, not from inside a request: a slow or hanging relay
// never holds a worker that answers the page, and a mail the page was told about is stored
// before the answer, so a crash or a kill loses nothing. Any instance's senders send any
// instance's mails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "velmo/mail/mailer.h"
#include "velmo/service/outbox.h"
#include "velmo/service/store_pool.h"

namespace velmo::service {

struct MailQueueOptions {
  // Threads that send; 0 sends inside post() (for a single-threaded caller).
  int senders = 4;
  // Mails that may wait in the outbox; beyond, post() refuses (the caller tells its client).
  // The table is counted at most once a second and whenever this instance's posts since could
  // have reached the bound, so the other instances' posts of the last second may pass it.
  std::int64_t capacity = 10000;
  // A claim older than this belongs to a sender that died; longer than one sending can last.
  std::chrono::seconds lease{70};
  // Mails a sender claims at once: fewer claims, while each mail's lease is still renewed right
  // before its own sending.
  int batch = 4;
  // How often an idle sender looks for mails that other instances left or that are due again.
  std::chrono::milliseconds poll{2000};
  // After a stop, senders go on sending what is due for this long at most, then leave the rest
  // in the outbox for another instance or the next start.
  std::chrono::seconds drainLimit{15};
  // A relay that fails for the moment is tried again after 1, 2, 4… minutes, this many times in
  // all; then the mail is dropped with an "ERROR: " line.
  int attempts = 6;
  std::chrono::seconds firstRetry{60};
};

// The lease that suits a mailer whose sending is bounded by `sendingTimeout`.
std::chrono::seconds leaseFor(std::chrono::milliseconds sendingTimeout);

class MailQueue {
 public:
  // "ERROR: " lines of failed sendings go to `log`. `pool` and `mailer` must outlive the queue.
  MailQueue(StorePool& pool, mail::Mailer& mailer, std::ostream& log,
            MailQueueOptions options = {});
  ~MailQueue();  // stop(), then waits for the sendings under way (each bounded by the mailer)
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // Stores the message in the outbox through the caller's connection and wakes a sender.
  Queued post(Store& store, const mail::Message& message);
  // Stores the message through the caller's connection inside the caller's open transaction,
  // which decides whether it stays: nobody is woken for a mail that may still be rolled back.
  // The caller calls announce() once its transaction committed.
  Queued stage(Store& store, const mail::Message& message);
  // Wakes a sender for a mail committed since (with no senders, sends it here).
  void announce();
  // Returns once this queue's senders are idle and nothing in the outbox is due (tests, tools).
  void drain();
  // Senders claim nothing new once the drain limit has passed, or once nothing is due.
  void stop();

  // Writes one line to the shared log without interleaving with the senders' lines.
  void logLine(const std::string& line);

 private:
  void run();
  // Claims a batch of due mails and sends them; false when there was none (or the store
  // failed).
  bool sendOne();
  // Sends one claimed mail once its lease is renewed and found still held.
  void sendClaimed(const OutboxMail& mail, const std::string& claim);
  void settle(Store& store, const OutboxMail& mail, const std::string& claim,
              const mail::Delivery& delivery);
  // Whether the outbox has room for one more mail; nullopt when the store failed.
  std::optional<bool> hasRoom(Store& store);
  std::int64_t leaseSeconds() const { return options_.lease.count(); }

  StorePool& pool_;
  mail::Mailer& mailer_;
  std::ostream& log_;
  const MailQueueOptions options_;
  std::mutex mutex_;
  std::mutex logMutex_;
  std::condition_variable wake_;
  std::uint64_t posted_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point drainUntil_;
  std::vector<std::thread> senders_;
  // The outbox's size as last read, and the mails this instance posted since.
  std::mutex countMutex_;
  std::optional<std::int64_t> counted_;
  std::int64_t postedSinceCount_ = 0;
  std::chrono::steady_clock::time_point countedAt_;
};

}  // namespace velmo::service
