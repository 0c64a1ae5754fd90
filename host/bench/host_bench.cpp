// Host benchmark pieces that need no window (host-bench.sh runs them and the window parts):
//   velmo-host-bench lookups                     asset lookups per second, allocations per lookup
//   velmo-host-bench serve <cert> <key>          a loopback HTTPS server with a 10 MB body
//   velmo-host-bench transfer <url> <ca> <n>     forwarded body vs direct libcurl, same server
#include <curl/curl.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/asset_serving.h"
#include "services/forwarder.h"

namespace {
// Counts calls of the replaced operator new below. It is atomic because allocations can come from
// several threads at once.
std::atomic<long> allocations{0};
}

// Replaces the global allocator for the whole program, so allocations inside the standard library
// count too; direct malloc calls do not. malloc(0) may return null, which would look like
// exhaustion, hence the minimum of one byte. The matching deletes must use free.
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using velmo::host::resolveAsset;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes a copy, so the caller's order is kept. The list must not be empty. With 5 values it
// returns the third smallest, with 4 the upper of the two middle ones (index 2).
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int lookups() {
  // The page's own requests: every key as asked for, plus the fallback shapes.
  std::vector<std::string> requests;
  for (auto key : velmo::host::allAssetKeys()) requests.emplace_back(key);
  // These reach the fallbacks: "/" and "" become "index.html", and "/assets/" loses its slash and
  // is then tried as "/assets", "/assets.html" and "/assets/index.html" before the index.
  requests.insert(requests.end(), {"/", "", "/assets/", "/renew", "/missing.js"});
  // Baseline: the same serving steps over a std::unordered_map keyed by std::string, each
  // candidate key built as a string, as a straightforward server would.
  std::unordered_map<std::string, int> map;
  for (auto key : velmo::host::allAssetKeys()) map.emplace(std::string(key), 1);
  // Mirrors the order of steps in resolveAsset, so the two timings differ in how keys are built
  // and looked up, not in which candidates are tried.
  const auto baselineResolve = [&map](const std::string& request) {
    std::string path = request;
    if (!path.empty() && path.back() == '/') path.pop_back();
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '%' && i + 2 < path.size()) {
        decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += path[i];
      }
    }
    if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    for (const char* suffix : {"", ".html", "/index.html"}) {
      if (map.count("/" + decoded + suffix)) return true;
    }
    return map.count("/index.html") > 0;
  };
  constexpr int kRounds = 200000;
  // Adds up the hits of both loops and is printed at the end, which keeps the compiler from
  // discarding lookups whose results are otherwise unused.
  std::size_t found = 0;

  // Read after the request strings and the map are built, so their allocations are not charged to
  // the lookups.
  const long before = allocations.load();
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& request : requests) found += resolveAsset(request) ? 1 : 0;
  }
  const double tableSeconds = seconds(Clock::now() - start);
  const long tableAllocations = allocations.load() - before;

  const long mapBefore = allocations.load();
  const auto mapStart = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& request : requests) found += baselineResolve(request) ? 1 : 0;
  }
  const double mapSeconds = seconds(Clock::now() - mapStart);
  const long mapAllocations = allocations.load() - mapBefore;
  const double count = static_cast<double>(kRounds) * static_cast<double>(requests.size());
  std::printf("asset lookups: %.1f M/s, %.3f allocations per lookup (found %zu)\n",
              count / tableSeconds / 1e6, tableAllocations / count, found);
  std::printf("baseline std::unordered_map<std::string>: %.1f M/s, %.3f allocations per lookup\n",
              count / mapSeconds / 1e6, mapAllocations / count);
  // Both loops do the same number of lookups, so the ratio of rates is the inverse ratio of times:
  // 2.0 s for the map against 0.5 s for the table prints 4.00x.
  std::printf("ratio lookups table/baseline: %.2fx\n", mapSeconds / tableSeconds);
  return 0;
}

int serve(const char* cert, const char* key) {
  httplib::SSLServer server(cert, key);
  const std::string body(10 * 1024 * 1024, 'x');
  server.Get("/large", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  // The system picks a free port. It is printed and flushed before listen_after_bind blocks, so
  // whoever started the process can read where to connect.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

size_t discard(char*, size_t size, size_t count, void* total) {
  *static_cast<size_t*>(total) += size * count;
  // libcurl treats a return value other than the number of bytes offered as a write error and
  // aborts the transfer.
  return size * count;
}

double directMs(const std::string& url, const std::string& ca, size_t* bytes) {
  // A new handle per call means that each measurement includes connecting and the TLS handshake.
  // Creating and cleaning up the handle stay outside the timed span.
  CURL* easy = curl_easy_init();
  *bytes = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, bytes);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  const auto start = Clock::now();
  curl_easy_perform(easy);
  const double ms = seconds(Clock::now() - start) * 1000;
  curl_easy_cleanup(easy);
  return ms;
}

double forwardedMs(velmo::host::Forwarder& forwarder, const std::string& url, size_t* bytes) {
  auto body = std::make_shared<velmo::host::ByteQueue>();
  std::promise<void> ended;
  velmo::host::ForwardEvents events;
  events.head = [](velmo::host::ForwardHead) {};
  // The callback holds a reference to the local promise, so this function must not return before
  // it has run; the wait below ensures that.
  events.ended = [&ended](std::optional<std::string>) { ended.set_value(); };
  const auto start = Clock::now();
  // The body arrives through the queue while this thread drains it, up to 65536 bytes per read,
  // until a read returns 0. Only then is the end event awaited, and the clock covers both.
  forwarder.start({"GET", url, {}, std::nullopt}, body, std::move(events));
  std::vector<char> buffer(1 << 16);
  *bytes = 0;
  while (const std::size_t got = body->read(buffer.data(), buffer.size())) *bytes += got;
  ended.get_future().wait();
  const double ms = seconds(Clock::now() - start) * 1000;
  body->close();
  return ms;
}

int transfer(const std::string& url, const std::string& ca, int rounds) {
  const auto origin = url.substr(0, url.find('/', 8));
  std::string error;
  auto list = velmo::host::AllowList::fromAddresses(
      {origin, "https://b.example", "https://c.example", "https://d.example", "https://e.example"},
      &error);
  if (!list) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  velmo::host::ForwarderOptions options;
  options.caBundle = ca;
  // Built once for all rounds, so its construction is not part of a measurement.
  velmo::host::Forwarder forwarder(*list, options);
  std::vector<double> direct, forwarded;
  size_t directBytes = 0, forwardedBytes = 0;
  // Alternating the two kinds lets a slow spell of the machine fall on both rather than on one.
  for (int i = 0; i < rounds; ++i) {
    direct.push_back(directMs(url, ca, &directBytes));
    forwarded.push_back(forwardedMs(forwarder, url, &forwardedBytes));
  }
  // Bytes per millisecond divided by 1000 is MB/s: 10485760 bytes in 50 ms gives about 210. The
  // byte count is that of the last round.
  std::printf("direct libcurl: %zu bytes, median %.1f ms (%.0f MB/s)\n", directBytes,
              median(direct), directBytes / median(direct) / 1000);
  std::printf("forwarder + byte queue: %zu bytes, median %.1f ms (%.0f MB/s)\n", forwardedBytes,
              median(forwarded), forwardedBytes / median(forwarded) / 1000);
  // Times are inverted to compare throughput: 40 ms direct against 50 ms forwarded gives 0.80.
  std::printf("ratio throughput forwarder/direct: %.2f\n", median(direct) / median(forwarded));
  std::printf("direct-median-ms %.1f\n", median(direct));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lookups") return lookups();
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "transfer" && argc == 5) return transfer(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(
      stderr,
      "usage: velmo-host-bench lookups | serve <cert> <key> | transfer <url> <ca> <rounds>\n");
  return 2;
}
