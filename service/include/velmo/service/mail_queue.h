// Mail leaves from here, not from inside a request: a slow or hanging relay then never holds a
// worker that answers the page (whose answer never depended on the mail anyway).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "velmo/mail/mailer.h"

namespace velmo::service {

class MailQueue {
 public:
  // `senders` threads send in parallel; 0 sends inside post() (for a single-threaded caller).
  // At most `capacity` messages wait; beyond, a message is dropped with a line in `log`.
  // "ERROR: " lines of failed sendings also go to `log`.
  MailQueue(mail::Mailer& mailer, std::ostream& log, int senders, std::size_t capacity = 10000);
  ~MailQueue();  // sends what is waiting, then stops
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // False when the message was dropped (queue full).
  bool post(mail::Message message);
  // Returns once every message posted so far has been handed to the mailer.
  void drain();

  // Writes one line to the shared log without interleaving with the senders' lines.
  void logLine(const std::string& line);

 private:
  void run();
  void deliver(const mail::Message& message);

  mail::Mailer& mailer_;
  std::ostream& log_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::mutex logMutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<mail::Message> waiting_;
  std::size_t inFlight_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> senders_;
};

}  // namespace velmo::service
