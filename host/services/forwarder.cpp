#include "services/forwarder.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>

namespace velmo::host {
namespace {

constexpr int kMaxRedirections = 20;

struct Transfer {
  const std::atomic<bool>* stopping = nullptr;
  int bodyFd = -1;
  long stallSeconds = 60;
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

// Blocking write with a bounded wait, so a page that stops reading cannot hold a worker forever.
bool writeAll(Transfer& transfer, const char* data, size_t size) {
  auto lastProgress = std::chrono::steady_clock::now();
  while (size > 0) {
    if (transfer.stopping->load()) return false;
    pollfd target{transfer.bodyFd, POLLOUT, 0};
    const int ready = ::poll(&target, 1, 200);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() - lastProgress >
          std::chrono::seconds(transfer.stallSeconds)) {
        return false;
      }
      continue;
    }
    const ssize_t written = ::write(transfer.bodyFd, data, size);
    if (written < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    lastProgress = std::chrono::steady_clock::now();
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->isRedirect || statusHasNoBody(transfer->current.status)) return length;
  if (!writeAll(*transfer, data, length)) {
    transfer->bodyBroken = true;
    return 0;  // ends the transfer
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopping->load() ? 1 : 0;
}

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[static_cast<int>(data) % 8].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[static_cast<int>(data) % 8].unlock();
}

}  // namespace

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
    // Loads the cookies of earlier runs into the shared jar once.
    if (CURL* loader = curl_easy_init()) {
      curl_easy_setopt(loader, CURLOPT_SHARE, share);
      curl_easy_setopt(loader, CURLOPT_COOKIEFILE, options_.cookieFile.c_str());
      curl_easy_setopt(loader, CURLOPT_COOKIELIST, "RELOAD");
      curl_easy_cleanup(loader);
    }
  }
  for (unsigned i = 0; i < std::max(1u, options_.workers); ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

Forwarder::~Forwarder() {
  stop();
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void Forwarder::stop() {
  {
    std::lock_guard guard(queueLock_);
    if (stopping_.exchange(true)) return;
  }
  queueReady_.notify_all();
  for (auto& worker : workers_) worker.join();
  for (auto& job : queue_) {
    ::close(job.bodyFd);
    job.events.ended(std::string("requête abandonnée : le logiciel se ferme"));
  }
  queue_.clear();
}

void Forwarder::start(ForwardRequest request, int bodyFd, ForwardEvents events) {
  {
    std::lock_guard guard(queueLock_);
    if (!stopping_) {
      queue_.push_back(Job{std::move(request), bodyFd, std::move(events)});
      queueReady_.notify_one();
      return;
    }
  }
  ::close(bodyFd);
  events.ended(std::string("requête abandonnée : le logiciel se ferme"));
}

void Forwarder::work() {
  while (true) {
    std::unique_lock lock(queueLock_);
    queueReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    perform(job);
  }
}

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
  transfer.bodyFd = job.bodyFd;
  transfer.stallSeconds = options_.stallSeconds;
  transfer.events = &job.events;
  std::optional<std::string> failure;

  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  if (easy == nullptr) failure = "client HTTP indisponible";

  std::string url = job.request.url;
  std::string method = job.request.method;
  std::optional<std::string> body = job.request.body;
  for (int hop = 0; !failure; ++hop) {
    if (!allowList_.allows(url)) {
      failure = AllowList::refusal(url);
      break;
    }
    if (hop > kMaxRedirections) {
      failure = "trop de redirections";
      break;
    }
    curl_easy_reset(easy);
    curl_slist_free_all(headers);
    headers = nullptr;
    // curl would otherwise add these on its own.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : job.request.headers) {
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caBundle.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caBundle.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, options_.stallSeconds);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !body) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      if (body || method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
      }
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    transfer.url = url;
    transfer.isRedirect = false;
    transfer.current = ForwardHead{};

    const CURLcode code = curl_easy_perform(easy);
    flushCookies(easy);
    if (code != CURLE_OK) {
      if (transfer.bodyBroken) {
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
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) break;
    url = next;
    const int status = transfer.current.status;
    // As browsers do: 303, and 301/302 after a POST, go on as a GET without body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
    }
  }
  if (!failure && !transfer.headSent) failure = "réponse sans en-têtes";
  curl_slist_free_all(headers);
  if (easy != nullptr) curl_easy_cleanup(easy);
  ::close(job.bodyFd);
  job.events.ended(std::move(failure));
}

}  // namespace velmo::host
