/*
 * Keeps outgoing mails in an outbox in the store and sends them from a set of threads, or from the
 * posting thread when there are none. A mail goes from stage() through a claim with a lease to a
 * sending, after which settle() removes or postpones it. Each claim carries a random token and
 * expires, so a mail whose sender died can be claimed again. One mutex guards the stop state, the
 * wake-up counter and the busy count; the capacity count and the log have their own.
 */
#include "velmo/service/mail_queue.h"

#include <algorithm>
#include <sstream>

#include "velmo/service/storage.h"

namespace velmo::service {

// The cast drops part seconds: 1250 ms doubles to 2500 ms, becomes 2 s, and gives a lease of 12 s.
std::chrono::seconds leaseFor(std::chrono::milliseconds sendingTimeout) {
  // Twice the longest sending and a margin: a live sender always finishes inside its lease.
  return std::chrono::duration_cast<std::chrono::seconds>(sendingTimeout * 2) +
         std::chrono::seconds(10);
}

MailQueue::MailQueue(StorePool& pool, mail::Mailer& mailer, std::ostream& log,
                     MailQueueOptions options)
    : pool_(pool), mailer_(mailer), log_(log), options_(options) {
  for (int i = 0; i < options_.senders; ++i) senders_.emplace_back([this] { run(); });
}

MailQueue::~MailQueue() {
  stop();
  // A sending under way is not interrupted, so a join can outlast the drain limit by that sending.
  for (auto& sender : senders_) sender.join();
}

void MailQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    // Only the first call sets the deadline; the destructor's later call does not extend it.
    if (stopping_) return;
    stopping_ = true;
    drainUntil_ = std::chrono::steady_clock::now() + options_.drainLimit;
  }
  wake_.notify_all();
}

// Answers from a count up to one second old plus the places given since, to spare a query per
// mail. With a capacity of 100 and 97 counted, three calls pass and the fourth counts again. An
// empty result means the count failed, not that the outbox is full.
std::optional<bool> MailQueue::hasRoom(Store& store) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(countMutex_);
    if (counted_ && now - countedAt_ < std::chrono::seconds(1) &&
        *counted_ + postedSinceCount_ < options_.capacity) {
      ++postedSinceCount_;
      return true;
    }
  }
  auto waiting = countMails(store);
  if (!waiting) return std::nullopt;
  std::lock_guard lock(countMutex_);
  counted_ = waiting;
  countedAt_ = now;
  postedSinceCount_ = 0;
  if (*waiting >= options_.capacity) return false;
  ++postedSinceCount_;
  return true;
}

Queued MailQueue::stage(Store& store, const mail::Message& message) {
  const auto room = hasRoom(store);
  if (!room) return Queued::failed;
  if (!*room) {
    logLine("ERROR: the outbox is full; a mail was refused and its request told so");
    return Queued::full;
  }
  return storeMail(store, message) ? Queued::stored : Queued::failed;
}

// stage() alone wakes no sender; without announce() a stored mail waits for the next poll.
Queued MailQueue::post(Store& store, const mail::Message& message) {
  const Queued queued = stage(store, message);
  if (queued == Queued::stored) announce();
  return queued;
}

void MailQueue::announce() {
  if (senders_.empty()) {
    while (sendOne()) {
    }
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Changed under the mutex, so a sender about to sleep sees the new value even if it misses the
    // notification.
    ++posted_;
  }
  wake_.notify_one();
}

void MailQueue::drain() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // sendOne() raises busy_ under this same mutex before it claims, so zero here means no
      // sender of this queue is between claim and settling.
      if (busy_ == 0) {
        // An unreachable store has nothing any sender could claim either.
        auto store = pool_.acquire();
        auto claimable = store ? claimableMails(*store, leaseSeconds()) : std::nullopt;
        if (!claimable || *claimable == 0) return;
      }
      ++posted_;
    }
    wake_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void MailQueue::logLine(const std::string& line) {
  std::lock_guard lock(logMutex_);
  log_ << line << '\n' << std::flush;
}

void MailQueue::run() {
  std::uint64_t seen = 0;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && std::chrono::steady_clock::now() >= drainUntil_) return;
      // Read before the claim: if a post raises posted_ from 4 to 5 while sendOne() finds nothing,
      // the wait below ends at once.
      seen = posted_;
    }
    if (sendOne()) continue;
    std::unique_lock lock(mutex_);
    // Stopping with nothing due: the rest (postponed mails) waits in the outbox.
    if (stopping_) return;
    wake_.wait_for(lock, options_.poll, [&] { return stopping_ || posted_ != seen; });
  }
}

// Claims and handles up to a whole batch. False means nothing was claimed or the store was
// unreachable, which ends the loop in announce() and lets run() sleep.
bool MailQueue::sendOne() {
  {
    // Busy from before the claim, so that drain() never sees a claimed mail with no sender.
    std::lock_guard lock(mutex_);
    ++busy_;
  }
  struct Idle {
    MailQueue& queue;
    // Runs on every way out, exceptions included; a missed decrement would keep drain() from ever
    // returning.
    ~Idle() {
      std::lock_guard lock(queue.mutex_);
      --queue.busy_;
    }
  } idle{*this};
  const std::string claim = randomToken();
  ClaimedMails claimed;
  {
    // The connection goes back to the pool while the relay takes its time.
    auto store = pool_.acquire();
    if (!store) return false;
    claimed = claimMails(*store, claim, leaseSeconds(), std::max(1, options_.batch));
  }
  if (claimed.mails.empty()) return false;
  for (std::size_t i = 0; i < claimed.mails.size(); ++i) {
    bool late = false;
    {
      std::lock_guard lock(mutex_);
      late = stopping_ && std::chrono::steady_clock::now() >= drainUntil_;
    }
    if (late) {
      // Past the drain limit: the rest goes back for another instance or the next start.
      auto store = pool_.acquire();
      // Starts at i, since that mail has not been sent yet. Without a store nothing is released
      // and the leases run out instead.
      for (std::size_t k = i; store && k < claimed.mails.size(); ++k) {
        releaseMail(*store, claimed.mails[k].id, claim);
      }
      break;
    }
    sendClaimed(claimed.mails[i], claim);
  }
  return true;
}

void MailQueue::sendClaimed(const OutboxMail& mail, const std::string& claim) {
  {
    // A batch's later mails waited for the earlier ones' sendings: each one's lease is renewed,
    // and checked, right before its own, so a mail whose lease ran out meanwhile (and that
    // another sender may now hold) is never sent twice from here.
    auto store = pool_.acquire();
    if (!store) {
      logLine("ERROR: the outbox could not be reached before a sending: " + store.error() +
              "; the mail is tried again once its claim expires");
      return;
    }
    const auto held = renewLease(*store, mail.id, claim, leaseSeconds());
    if (!held) {
      logLine("ERROR: a mail's lease could not be renewed; it is tried again once it expires");
      return;
    }
    if (!*held) {
      logLine(
          "ERROR: a mail's lease ran out before its sending and another sender holds it "
          "now; left to it");
      return;
    }
  }
  // Collected per mail, so the log mutex is not held during a slow sending and the lines of
  // several senders do not mix.
  std::ostringstream failure;
  mail::Delivery delivery;
  try {
    delivery = mail::sendMail(mailer_, mail.message, failure);
  } catch (const std::exception& e) {
    // Treated as a transient failure, so the mail is retried; an exception leaving a sender thread
    // would end the process.
    failure << "ERROR: " << e.what() << '\n';
    delivery.result = {mail::SendStatus::transientFailure, e.what()};
  }
  if (!failure.str().empty()) {
    std::lock_guard lock(logMutex_);
    log_ << failure.str() << std::flush;
  }
  auto again = pool_.acquire();
  if (!again) {
    logLine("ERROR: the outbox could not be updated after a sending: " + again.error() +
            "; the mail is tried again once its claim expires");
    return;
  }
  settle(*again, mail, claim, delivery);
}

void MailQueue::settle(Store& store, const OutboxMail& mail, const std::string& claim,
                       const mail::Delivery& delivery) {
  // Any status but a transient failure is final, so a permanently refused mail is removed just
  // like a delivered one.
  const bool finished = delivery.result.status != mail::SendStatus::transientFailure;
  if (finished || mail.attempts >= options_.attempts) {
    if (!finished) {
      logLine("ERROR: a mail to " + delivery.recipient + " was dropped after " +
              std::to_string(mail.attempts) + " failed attempts");
    }
    const auto removed = forgetMail(store, mail.id, claim);
    if (!removed) {
      logLine("ERROR: a sent mail could not be removed from the outbox; it may go twice");
    } else if (!*removed) {
      logLine(
          "ERROR: a sent mail was no longer held by this sender (its lease ran out and "
          "another sender took it); it may go twice");
    }
    return;
  }
  // Doubles per attempt up to 1024 times: a firstRetry of 60 gives 60, 120, 240 and, from the
  // eleventh attempt, 61440. The attempts must start at 1, as a negative shift is undefined.
  const std::int64_t delay = options_.firstRetry.count() << std::min(mail.attempts - 1, 10);
  if (!postponeMail(store, mail.id, claim, delay)) {
    logLine("ERROR: a mail could not be postponed; it is tried again once its claim expires");
  }
}

}  // namespace velmo::service
