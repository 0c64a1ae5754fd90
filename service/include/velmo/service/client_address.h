// Who is asking: the address a request is counted under by the abuse bounds. Behind proxies,
// the forwarding header is walked from its right end (the hop our nearest proxy saw) towards
// the left only while each hop is a proxy we trust, so a client cannot pass itself off as
// another by writing its own header.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::service {

// An address or a network: IPv4 addresses are held as IPv4, never as mapped IPv6.
struct Network {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};
  unsigned prefix = 0;
};

// A textual IPv4 or IPv6 address (no port, no brackets, no prefix); an IPv4 address reached
// through an IPv6 socket is its IPv4 address. nullopt for anything else.
std::optional<Network> parseAddress(std::string_view text);
// "192.0.2.10", "10.0.0.0/8", "2001:db8::/48": nullopt for anything else (a prefix longer than
// the address, a name, stray characters), so that a typo is refused rather than ignored.
std::optional<Network> parseNetwork(std::string_view text);
// Every entry of the list, or nullopt with the position (from 1) of the first bad one.
struct ParsedNetworks {
  std::vector<Network> networks;
  std::size_t badEntry = 0;  // 0 when all are good
};
ParsedNetworks parseNetworks(const std::vector<std::string>& items);

bool contains(const Network& network, const Network& address);
std::string toText(const Network& address);

// The client of a request that came from `peer` and carried `header` (the forwarding header's
// value, empty when absent or not configured): the peer itself unless it is trusted (loopback
// or one of `trusted`); then the header's hops from the right, as long as the address at hand is
// trusted and the next hop is a valid address.
std::string clientAddress(std::string_view peer, std::string_view header,
                          const std::vector<Network>& trusted);

}  // namespace velmo::service
