/*
 * Sends one HTTP request at a time through a single libcurl easy handle and returns either the
 * answer or a failure text. create starts libcurl and makes the handle, send clears and refills
 * its options for each request, and the destructor releases both. The body gathers in a Sink local
 * to send, through the collect callback, which stops the transfer past kMaxBody.
 */
#include "curl_http.h"

#include <curl/curl.h>

namespace velmo::renewer {
namespace {

struct Sink {
  std::string body;
  bool tooLarge = false;
};

// The cap is tested before the chunk is copied, so the body never exceeds 16777216 bytes: with
// 16777000 held, a chunk of 300 is refused whole, while one of 216 still fits. The flag lets send
// tell this stop from other write errors.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > CurlHttp::kMaxBody) {
    sink->tooLarge = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::unique_ptr<CurlHttp> CurlHttp::create(const CurlOptions& options, std::string& error) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    error = "libcurl ne démarre pas";
    return nullptr;
  }
  CURL* handle = curl_easy_init();
  if (!handle) {
    error = "libcurl ne démarre pas";
    return nullptr;
  }
  return std::unique_ptr<CurlHttp>(new CurlHttp(handle, options));
}

// The handle goes before the global state it depends on.
CurlHttp::~CurlHttp() {
  curl_easy_cleanup(static_cast<CURL*>(handle_));
  curl_global_cleanup();
}

HttpResult CurlHttp::send(const velmo::js::HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(handle_);
  // Drops the previous request's options, including its pointers to a finished Sink and freed
  // headers, but keeps live connections open for reuse.
  curl_easy_reset(curl);
  Sink sink;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  }
  if (request.body) {
    bool typed = false;
    for (const auto& h : request.headers) {
      typed = typed || h.name == "Content-Type" || h.name == "content-type";
    }
    // Without this, libcurl would label the body application/x-www-form-urlencoded.
    if (!typed) headers = curl_slist_append(headers, "Content-Type: text/plain;charset=UTF-8");
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    // libcurl keeps this pointer without copying, so the request must outlive the transfer; the
    // explicit size lets a body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, options_.timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "velmo-renew");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // A UTF-8 path: the Windows build of libcurl opens it through the wide API.
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
#ifdef _WIN32
  // As in the desktop application: Schannel fails the connection when the revocation list
  // cannot be reached (or, with a CA file, is missing); a revoked certificate still fails.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif

  HttpResult result;
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // Only transport failures end here, and a partial body is dropped. A 404 or a redirect, which is
  // not followed, still counts as answered, with its status.
  if (code != CURLE_OK) {
    result.failure = sink.tooLarge ? "réponse trop volumineuse" : curl_easy_strerror(code);
    return result;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.answered = true;
  result.body = std::move(sink.body);
  return result;
}

}  // namespace velmo::renewer
