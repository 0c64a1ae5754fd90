#include "velmo/service/mail_queue.h"

#include <sstream>

namespace velmo::service {

MailQueue::MailQueue(mail::Mailer& mailer, std::ostream& log, int senders, std::size_t capacity)
    : mailer_(mailer), log_(log), capacity_(capacity) {
  for (int i = 0; i < senders; ++i) senders_.emplace_back([this] { run(); });
}

MailQueue::~MailQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& sender : senders_) sender.join();
}

bool MailQueue::post(mail::Message message) {
  if (senders_.empty()) {
    deliver(message);
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= capacity_) {
      std::lock_guard logLock(logMutex_);
      log_ << "ERROR: the mail queue is full; a message was dropped\n" << std::flush;
      return false;
    }
    waiting_.push_back(std::move(message));
  }
  wake_.notify_one();
  return true;
}

void MailQueue::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && inFlight_ == 0; });
}

void MailQueue::logLine(const std::string& line) {
  std::lock_guard lock(logMutex_);
  log_ << line << '\n' << std::flush;
}

void MailQueue::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // stopping, and nothing left to send
    mail::Message message = std::move(waiting_.front());
    waiting_.pop_front();
    ++inFlight_;
    lock.unlock();
    deliver(message);
    lock.lock();
    --inFlight_;
    if (waiting_.empty() && inFlight_ == 0) idle_.notify_all();
  }
}

void MailQueue::deliver(const mail::Message& message) {
  // The failure line goes to the log in one piece, without holding the lock while the message
  // travels.
  std::ostringstream failure;
  try {
    mail::sendMail(mailer_, message, failure);
  } catch (const std::exception& e) {
    failure << "ERROR: " << e.what() << '\n';
  }
  if (!failure.str().empty()) {
    std::lock_guard lock(logMutex_);
    log_ << failure.str() << std::flush;
  }
}

}  // namespace velmo::service
