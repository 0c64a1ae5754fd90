/*
 * Finds the client address of a request that came through proxies, and parses the addresses and
 * networks needed for that. Parsing brings both families to one form, with IPv4 in the first four
 * bytes, so that matching is a plain comparison of leading bits. The lookup starts at the socket's
 * peer and steps leftwards through the forwarding header while the current address is loopback or
 * in a listed network.
 */
#include "velmo/service/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace velmo::service {
namespace {

constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isLoopback(const Network& address) {
  if (address.v4) return address.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kOne;
}

bool trustedPeer(const Network& address, const std::vector<Network>& trusted) {
  return isLoopback(address) || std::any_of(trusted.begin(), trusted.end(),
                                            [&](const Network& n) { return contains(n, address); });
}

}  // namespace

std::optional<Network> parseAddress(std::string_view text) {
  // The longest IPv6 text has 45 characters. The copy below is needed because inet_pton wants a
  // terminated string, which a view does not promise.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string copy(text);
  Network address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    address.prefix = 32;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  if (std::equal(kMapped, kMapped + 12, address.bytes.begin())) {
    std::array<unsigned char, 16> v4{};
    std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.begin());
    address.bytes = v4;
    address.v4 = true;
    address.prefix = 32;
    return address;
  }
  address.prefix = 128;
  return address;
}

std::optional<Network> parseNetwork(std::string_view text) {
  const auto slash = text.find('/');
  auto network = parseAddress(text.substr(0, slash));
  if (!network) return std::nullopt;
  if (slash == std::string_view::npos) return network;
  const std::string_view digits = text.substr(slash + 1);
  unsigned prefix = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      prefix > network->prefix) {
    return std::nullopt;
  }
  network->prefix = prefix;
  return network;
}

ParsedNetworks parseNetworks(const std::vector<std::string>& items) {
  ParsedNetworks parsed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto network = parseNetwork(trim(items[i]));
    if (!network) {
      // Counted from one, so a bad second item gives 2; the networks already parsed are dropped.
      parsed.badEntry = i + 1;
      parsed.networks.clear();
      return parsed;
    }
    parsed.networks.push_back(*network);
  }
  return parsed;
}

bool contains(const Network& network, const Network& address) {
  if (network.v4 != address.v4) return false;
  unsigned bits = network.prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
    // A /20 takes 8, 8 and 4 bits, giving masks 0xff, 0xff and 0xf0. Prefix 0 compares nothing and
    // matches the whole family.
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((network.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

std::string toText(const Network& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
  return text;
}

std::string clientAddress(std::string_view peer, std::string_view header,
                          const std::vector<Network>& trusted) {
  auto current = parseAddress(peer);
  if (!current) return std::string(peer);
  std::string_view rest = header;
  while (trustedPeer(*current, trusted) && !trim(rest).empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view hop =
        trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    // A hop that is no address: whatever lies left of it was written by nobody we trust.
    auto next = parseAddress(hop);
    if (!next) break;
    current = next;
  }
  return toText(*current);
}

}  // namespace velmo::service
