#pragma once
// Performs forwarded requests with libcurl on worker threads of its own. Each request reports
// its head as soon as the status and headers of the final answer are in, writes the body into a
// byte queue (which the web view reads as the page consumes it), then reports its end.
// Every address, the first and each redirection target, is checked against the allow-list
// before anything is sent to it.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/allow_list.h"
#include "services/byte_queue.h"
#include "services/forwarding_model.h"

namespace velmo::host {

struct ForwarderOptions {
  std::string caBundle;    // empty: the system's trust store
  std::string cookieFile;  // empty: cookies live for the run only
  unsigned workers = 6;
  long connectTimeoutSeconds = 30;
  long stallSeconds = 60;  // no byte moving for this long ends the request with an error
  // The whole request, redirections and the page's reading included: a server that drips a
  // byte now and then cannot hold a worker for ever.
  long deadlineSeconds = 300;
  // Empty: no proxy at all, whatever the environment says; "system": the proxy variables of the
  // environment; otherwise the proxy's address.
  std::string proxy;
};

struct ForwardEvents {
  std::function<void(ForwardHead)> head;                  // at most once
  std::function<void(std::optional<std::string>)> ended;  // always, last; error text or nothing
};

class Forwarder {
 public:
  Forwarder(AllowList allowList, ForwarderOptions options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  /// Queues one request. `body` receives the answer's body and is finished when the request
  /// ends. Events are called on a worker thread.
  void start(ForwardRequest request, std::shared_ptr<ByteQueue> body, ForwardEvents events);

  /// Ends the workers; requests still running fail.
  void stop();

  const AllowList& allowList() const { return allowList_; }

 private:
  struct Job {
    ForwardRequest request;
    std::shared_ptr<ByteQueue> body;
    ForwardEvents events;
  };
  void work();
  void perform(Job& job);
  void flushCookies(void* easy);

  AllowList allowList_;
  ForwarderOptions options_;
  void* share_ = nullptr;
  std::mutex shareLocks_[8];
  std::mutex cookieFileLock_;
  std::mutex queueLock_;
  std::condition_variable queueReady_;
  std::deque<Job> queue_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

}  // namespace velmo::host
