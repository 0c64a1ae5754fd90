// Drives the forwarder from the command line, as the page would through the bridge, and prints
// what the page would see: the head, then the body's size and a checksum, or the failure. The
// Windows suite runs it under Wine against the operator simulator.
//   velmo-forward-check <ca-file> <five allowed sites, comma-separated> <method> <url>
//                       [<header name>=<value>]... [--body <text>]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>

#include "services/forwarder.h"

namespace {

using namespace velmo::host;

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: velmo-forward-check <ca> <sites> <method> <url> [name=value]... "
                 "[--body text]\n";
    return 2;
  }
  std::string error;
  auto list = AllowList::fromAddresses(splitCommas(argv[2]), &error);
  if (!list) {
    std::cerr << error << "\n";
    return 2;
  }
  ForwardRequest request;
  request.method = argv[3];
  request.url = argv[4];
  for (int i = 5; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--body" && i + 1 < argc) {
      request.body = argv[++i];
      continue;
    }
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos) continue;
    request.headers.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
  }

  ForwarderOptions options;
  options.caBundle = argv[1];
  options.workers = 1;
  Forwarder forwarder(*list, options);
  auto body = std::make_shared<ByteQueue>();
  std::promise<std::optional<std::string>> ended;
  ForwardEvents events;
  events.head = [](ForwardHead head) {
    std::cout << "status " << head.status << " " << head.statusText << "\n";
    std::cout << "url " << head.url << "\n";
    for (const auto& [name, value] : head.headers) {
      if (isHeaderForPage(name, value)) std::cout << "header " << name << ": " << value << "\n";
    }
    std::cout.flush();
  };
  events.ended = [&ended](std::optional<std::string> failure) {
    ended.set_value(std::move(failure));
  };
  forwarder.start(std::move(request), body, std::move(events));

  // Read in small pieces, as a page does, so the transfer is really streamed through the queue.
  constexpr std::size_t kShownBody = 4096;
  std::string start;
  std::uint64_t size = 0;
  std::uint32_t checksum = 2166136261u;  // FNV-1a over the whole body
  char chunk[4096];
  while (const std::size_t got = body->read(chunk, sizeof chunk)) {
    if (start.size() < kShownBody) {
      start.append(chunk, std::min<std::size_t>(got, kShownBody - start.size()));
    }
    for (std::size_t i = 0; i < got; ++i) {
      checksum = (checksum ^ static_cast<unsigned char>(chunk[i])) * 16777619u;
    }
    size += got;
  }
  const auto failure = ended.get_future().get();
  std::printf("body-size %llu\nbody-fnv %08x\n", static_cast<unsigned long long>(size), checksum);
  if (size <= kShownBody) std::printf("body %s\n", start.c_str());
  if (failure) {
    std::printf("failure %s\n", failure->c_str());
    return 1;
  }
  return 0;
}
