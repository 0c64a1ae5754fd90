/*
 * Sends a JSON report by a blocking HTTP PUT and returns the response status, error statuses
 * included, or 0 when the transfer did not succeed.
 */
#include "velmo/service/error_store.h"

#include <curl/curl.h>

namespace velmo::service {
namespace {
// Claiming every byte keeps libcurl from aborting the transfer; without this callback the response
// body would go to stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }
}  // namespace

long putErrorReport(const std::string& url, const std::string& json) {
  if (url.empty()) return 0;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  // libcurl does not copy this body, so json must stay alive until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // Keeps libcurl's timeouts from using signals, which matters in a threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace velmo::service
