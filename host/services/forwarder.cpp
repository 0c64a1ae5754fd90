/*
 * Runs HTTPS requests for the page on a pool of worker threads with libcurl. start queues a job, a
 * worker takes it in work and perform follows its redirects one hop at a time, checking each
 * address against the allow list. During a hop libcurl calls onHeader, onBody and onProgress,
 * which share one Transfer: the final head goes to the job's events, the body bytes to its
 * ByteQueue. The job then ends with its queue finished and one ended event. Cookies, DNS results
 * and TLS sessions are shared between workers, and stop must join them before the share goes.
 */
#include "services/forwarder.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace velmo::host {
namespace {

constexpr int kMaxRedirections = 20;

// One per job, filled by the callbacks on the worker's own thread while curl_easy_perform runs.
// perform resets url, isRedirect and current at each hop; timedOut, headSent and bodyBroken stay
// set once raised.
struct Transfer {
  const std::atomic<bool>* stopping = nullptr;
  ByteQueue* body = nullptr;
  std::chrono::steady_clock::time_point deadline;
  long stallSeconds = 60;
  bool timedOut = false;
  // The answer being received (redirect hops included); reset at each status line.
  ForwardHead current;
  bool headersDone = false;
  bool isRedirect = false;
  bool headSent = false;
  bool bodyBroken = false;
  const ForwardEvents* events = nullptr;
  std::string url;
};

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only the header's side is lowered, so name must be given in lower case: "Location" is found by
// "location".
std::optional<std::string> headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// libcurl hands over one header line per call, the status line and the closing blank line
// included. Returning anything but the line's length would abort the transfer, so lines that do
// not parse are skipped and still counted.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (auto status = parseStatusLine(line)) {
    transfer->current = ForwardHead{};
    transfer->current.status = status->status;
    transfer->current.statusText = std::move(status->reason);
    transfer->headersDone = false;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    transfer->headersDone = true;
    const int status = transfer->current.status;
    if (status < 200) return line.size();  // interim answer; the real one follows
    // A redirect status without a Location cannot be followed, so a bare 302 goes to the page as
    // an ordinary answer. The headSent test keeps the head event to one per job.
    transfer->isRedirect =
        isRedirectStatus(status) && headerValue(transfer->current.headers, "location").has_value();
    if (!transfer->isRedirect && !transfer->headSent) {
      transfer->headSent = true;
      ForwardHead head = transfer->current;
      head.url = transfer->url;
      transfer->events->head(std::move(head));
    }
    return line.size();
  }
  if (auto header = parseHeaderLine(line)) transfer->current.headers.push_back(std::move(*header));
  return line.size();
}

// Blocking write bounded by the request's deadline, so a page that stops reading cannot hold a
// worker for ever.
bool writeAll(Transfer& transfer, const char* data, size_t size) {
  // A page that stops reading is given the stall limit, never more than the request's deadline.
  const auto stalled =
      std::chrono::steady_clock::now() + std::chrono::seconds(transfer.stallSeconds);
  const auto result =
      transfer.body->write(std::string_view(data, size), std::min(transfer.deadline, stalled),
                           [&transfer] { return !transfer.stopping->load(); });
  // A closed queue or a stopping host leaves this flag unset, so that perform can tell a reader
  // too slow from a reader gone.
  if (result == ByteQueue::WriteResult::timedOut) transfer.timedOut = true;
  return result == ByteQueue::WriteResult::written;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Claims the bytes as handled without queueing them: a redirect's own text must not come before
  // the final answer's body.
  if (transfer->isRedirect || statusHasNoBody(transfer->current.status)) return length;
  if (!writeAll(*transfer, data, length)) {
    transfer->bodyBroken = true;
    return 0;  // ends the transfer
  }
  return length;
}

// A non-zero return makes libcurl abort the transfer. It does so with a general code, hence the
// timedOut flag, from which perform picks the message.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() >= transfer->deadline) transfer->timedOut = true;
  return transfer->stopping->load() || transfer->timedOut ? 1 : 0;
}

// "https://Host:443/x" → "https://host:443"; empty when the address cannot be read.
std::string originOf(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string origin;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = std::string(scheme) + "://" + host + ":" + port;
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return origin;
}

// The jar holds the operator session: it is created owner-only before libcurl first writes it.
void prepareCookieFile(const std::string& path) {
#ifdef _WIN32
  // The file lives in the user's own local application data, which other users cannot read.
  (void)path;
#else
  // Without O_TRUNC the cookies of earlier runs stay. The mode given here counts only when the
  // file is created; the fchmod below also narrows one that already exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
#endif
}

// libcurl names the kind of shared data, and each kind maps to an index from 0 to 7 in the mutex
// array passed as user data. unlockShare must compute the same index, or it would release a mutex
// it does not hold.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[static_cast<int>(data) % 8].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[static_cast<int>(data) % 8].unlock();
}

}  // namespace

// The order matters: the lock functions are in place before any handle uses the share, saved
// cookies are loaded before the first request, and the workers start last because they read share_
// at once.
Forwarder::Forwarder(AllowList allowList, ForwarderOptions options)
    : allowList_(std::move(allowList)), options_(std::move(options)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, shareLocks_);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
  if (!options_.cookieFile.empty()) {
    prepareCookieFile(options_.cookieFile);
    // Loads the cookies of earlier runs into the shared jar once.
    if (CURL* loader = curl_easy_init()) {
      curl_easy_setopt(loader, CURLOPT_SHARE, share);
      curl_easy_setopt(loader, CURLOPT_COOKIEFILE, options_.cookieFile.c_str());
      // Makes libcurl read the file now. This handle performs no transfer, so the file would
      // otherwise not be loaded through it.
      curl_easy_setopt(loader, CURLOPT_COOKIELIST, "RELOAD");
      curl_easy_cleanup(loader);
    }
  }
  // A setting of 0 workers still starts one; without it queued jobs would wait until stop.
  for (unsigned i = 0; i < std::max(1u, options_.workers); ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

// The workers must be joined first: libcurl refuses to free a share that an easy handle still
// uses.
Forwarder::~Forwarder() {
  stop();
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void Forwarder::stop() {
  {
    std::lock_guard guard(queueLock_);
    // Set under queueLock_ so that a worker between testing its condition and going to sleep
    // cannot miss the wake-up, and so that start cannot queue a job after this point. A second
    // call returns here at once.
    if (stopping_.exchange(true)) return;
  }
  queueReady_.notify_all();
  for (auto& worker : workers_) worker.join();
  // No lock is needed now: the workers are joined and start adds nothing more. Jobs that were
  // never taken still get their end, so their readers do not wait for ever.
  for (auto& job : queue_) {
    job.body->finish();
    job.events.ended(std::string("requête abandonnée : le logiciel se ferme"));
  }
  queue_.clear();
}

void Forwarder::start(ForwardRequest request, std::shared_ptr<ByteQueue> body,
                      ForwardEvents events) {
  {
    std::lock_guard guard(queueLock_);
    if (!stopping_) {
      queue_.push_back(Job{std::move(request), body, std::move(events)});
      queueReady_.notify_one();
      return;
    }
  }
  // Reached only when stopping. The lock is already released, so the ended listener does not run
  // under queueLock_.
  body->finish();
  events.ended(std::string("requête abandonnée : le logiciel se ferme"));
}

void Forwarder::work() {
  while (true) {
    std::unique_lock lock(queueLock_);
    queueReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping wins over jobs still queued; stop ends those itself after the join.
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Released before the transfer, which may last long, so that other workers can take jobs and
    // start can add them.
    lock.unlock();
    perform(job);
  }
}

// The jar file is named only for the length of the flush, under cookieFileLock_, as workers share
// one file. Setting it back to null matters: curl_easy_cleanup would otherwise write the file
// again, outside the lock.
void Forwarder::flushCookies(void* easy) {
  if (options_.cookieFile.empty()) return;
  std::lock_guard guard(cookieFileLock_);
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_COOKIEJAR, options_.cookieFile.c_str());
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_COOKIELIST, "FLUSH");
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_COOKIEJAR, nullptr);
}

void Forwarder::perform(Job& job) {
  Transfer transfer;
  transfer.stopping = &stopping_;
  transfer.body = job.body.get();
  transfer.stallSeconds = options_.stallSeconds;
  // Set once before the loop, so all hops together share one time limit instead of getting a fresh
  // one each.
  transfer.deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options_.deadlineSeconds);
  transfer.events = &job.events;
  std::optional<std::string> failure;

  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  if (easy == nullptr) failure = "client HTTP indisponible";

  std::string url = job.request.url;
  std::string method = job.request.method;
  std::optional<std::string> body = job.request.body;
  const std::string firstOrigin = originOf(url);
  for (int hop = 0; !failure; ++hop) {
    // Repeated at every hop because the server picks the next address: a redirect to a site
    // outside the list ends the job here, before any connection to it.
    if (!allowList_.allows(url)) {
      failure = AllowList::refusal(url);
      break;
    }
    // Hop 0 is the page's own request and hop 20 the twentieth redirect, still sent; hop 21 stops
    // here.
    if (hop > kMaxRedirections) {
      failure = "trop de redirections";
      break;
    }
    // Clears what the last hop set, such as a POST body or custom method that must not reach a
    // following GET, but keeps open connections for reuse. It comes before the list is freed
    // because the handle still points to it.
    curl_easy_reset(easy);
    curl_slist_free_all(headers);
    headers = nullptr;
    // curl would otherwise add these on its own.
    headers = curl_slist_append(headers, "Expect:");
    // Another site never sees what the page meant for the first one (its Authorization above all).
    const HeaderList pageHeaders = originOf(url) == firstOrigin
                                       ? job.request.headers
                                       : headersAcrossOrigins(job.request.headers);
    for (const auto& [name, value] : pageHeaders) {
      // libcurl reads "Name:" with nothing after it as an order to drop that header; "Name;" sends
      // it with an empty value. curl_slist_append copies the line, so the local string may go.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are left to this loop; if libcurl followed them itself, neither the allow list nor
    // the header filter would see the new address.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caBundle.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caBundle.c_str());
#ifdef _WIN32
    // Schannel checks revocation and fails the connection when the distribution point cannot be
    // reached (or, with a CA file, is missing): a revoked certificate still fails, an
    // unreachable list no longer does.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    // With "system" the option stays unset and libcurl falls back on its proxy environment
    // variables.
    if (options_.proxy != "system") curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.c_str());
    // A proxy's own answer to CONNECT is not the server's: the page never sees it.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
    // Less than one byte per second for stallSeconds ends the hop with CURLE_OPERATION_TIMEDOUT,
    // reported below like a passed deadline.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.stallSeconds);
    // Only the pointer is kept, so the list has to live until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line onProgress would not run and neither
    // the deadline nor a stop would interrupt a silent transfer.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // HEAD needs NOBODY: sent as a mere custom method, it would leave libcurl waiting for a body
    // that never comes.
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (body || method == "POST") {
        // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy the data, so
        // body must stay unchanged until the transfer returns.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
      }
      // Replaces only the method's name: a PUT with a body is built as a POST and sent as PUT, and
      // a DELETE without one carries just the name.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    transfer.url = url;
    transfer.isRedirect = false;
    transfer.current = ForwardHead{};

    const CURLcode code = curl_easy_perform(easy);
    // Done whatever the result, since a redirect or a hop that failed later may already have set
    // cookies.
    flushCookies(easy);
    if (code != CURLE_OK) {
      // The flags come before the curl code because an abort by a callback says nothing of its
      // cause. A write that ran out of time sets both timedOut and bodyBroken, and is reported as
      // a timeout.
      if (transfer.timedOut || code == CURLE_OPERATION_TIMEDOUT) {
        failure = "délai de la requête dépassé";
      } else if (transfer.bodyBroken) {
        failure = "lecture du corps de la réponse interrompue";
      } else if (stopping_) {
        failure = "requête abandonnée : le logiciel se ferme";
      } else {
        failure = std::string(curl_easy_strerror(code));
      }
      break;
    }
    if (!transfer.isRedirect) break;
    char* next = nullptr;
    // With following switched off, libcurl gives the target it would have gone to, already made
    // absolute. The string belongs to the handle, so it is copied into url before the next reset.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) break;
    url = next;
    const int status = transfer.current.status;
    // As browsers do: 303, and 301/302 after a POST, go on as a GET without body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      // HEAD stays HEAD. Other cases keep method and body, such as a 307 after a POST or a 302
      // after a PUT.
      if (method != "HEAD") method = "GET";
      body.reset();
    }
  }
  // Catches a chain that ended without any final head, so the page's request fails instead of
  // waiting for one.
  if (!failure && !transfer.headSent) failure = "réponse sans en-têtes";
  curl_slist_free_all(headers);
  if (easy != nullptr) curl_easy_cleanup(easy);
  // Finished before the event, so a listener told of the end finds the queue already complete; on
  // success failure is empty.
  job.body->finish();
  job.events.ended(std::move(failure));
}

}  // namespace velmo::host
