/*
 * Decides whether an address may be forwarded to, by reducing it to an origin (host and port) and
 * looking for that origin among the configured ones. Configured entries and requested addresses go
 * through the same strict parser, so both are compared in one normalised form. Parsing refuses
 * whatever it does not recognise instead of repairing it. A list is built whole or not at all, and
 * checking an address does not change it.
 */
#include "services/allow_list.h"

#include <algorithm>
#include <charconv>

namespace velmo::host {
namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII only and independent of the locale, unlike std::tolower.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// DNS name: dot-separated labels of letters, digits and inner hyphens; no empty label (so no
// trailing dot, which would otherwise name the same host in a second spelling).
bool isDnsName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    // At the last label `dot` is npos, and substr then takes the rest of the name. "a..b" yields
    // an empty label and is refused below.
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isAsciiAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name made only of digits and dots is an address in one of the loose IPv4 spellings
  // ("2130706433", "127.1", "0177.0.0.1"): accept only the canonical dotted quad.
  const bool numeric = std::all_of(host.begin(), host.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  const bool hexish = host.size() > 1 && host[0] == '0' && (host[1] == 'x' || host[1] == 'X');
  if (hexish) return false;
  if (!numeric) return true;
  // Reached only by names of digits and dots. "2130706433" fails on its length, "0177.0.0.1" on
  // its leading zero and "127.1" on the final count of parts. The labels were already found
  // non-empty, and three digits cannot overflow `value`.
  int parts = 0;
  start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The brackets are part of `host` here and stay in the resulting origin. The shortest text
// accepted has four characters, as in "[::]".
bool isBracketedIpv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  const std::string_view inner = host.substr(1, host.size() - 2);
  return std::all_of(inner.begin(), inner.end(),
                     [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                              (c >= 'A' && c <= 'F') || c == ':' || c == '.';
                     }) &&
         inner.find(':') != std::string_view::npos;
}

}  // namespace

std::optional<Origin> parseHttpsOrigin(std::string_view address) {
  for (unsigned char c : address) {
    // Backslash is refused because URL parsers following the web's rules read it as a slash, and
    // would end the host elsewhere than this code does. The loop variable is unsigned so that
    // bytes from 0x80 up compare as large, not negative.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  }
  constexpr std::string_view kScheme = "https://";
  if (address.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (lower(address[i]) != kScheme[i]) return std::nullopt;
  }
  const std::string_view rest = address.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon starts a port only after any closing bracket. In "[::1]:8443" the last colon is at 5,
  // past the bracket at 4; in "[::1]" it is at 2, inside the address, so there is no port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!isDnsName(host) && !isBracketedIpv6(host)) return std::nullopt;

  Origin origin;
  origin.host.reserve(host.size());
  for (char c : host) origin.host += lower(c);
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number from 1 to 65535: "80a" stops early, and an overflow sets
    // `failure`. The length limit refuses padded forms such as "000443". Without a port,
    // origin.port keeps its default.
    if (failure != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535 ||
        port.size() > 5) {
      return std::nullopt;
    }
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

// One unusable entry fails the whole list and is named in `error`, so a mistyped setting is not
// silently skipped. No addresses at all gives a valid list that allows nothing.
std::optional<AllowList> AllowList::fromAddresses(const std::vector<std::string>& addresses,
                                                  std::string* error) {
  AllowList list;
  for (const auto& address : addresses) {
    // An entry names a host (and port); a plain-HTTP setting still names one, and the entry
    // then allows HTTPS to it, never plain HTTP.
    std::optional<Origin> origin;
    if (address.starts_with("http://")) {
      origin = parseHttpsOrigin("https://" + address.substr(7));
    } else {
      origin = parseHttpsOrigin(address);
    }
    if (!origin) {
      if (error) *error = "not an HTTPS address usable for forwarding: " + address;
      return std::nullopt;
    }
    list.entries_.push_back(std::move(*origin));
  }
  return list;
}

// Only the origin is compared, so every path on a listed host and port is allowed. An address that
// does not parse is refused.
bool AllowList::allows(std::string_view address) const {
  const auto origin = parseHttpsOrigin(address);
  return origin && std::find(entries_.begin(), entries_.end(), *origin) != entries_.end();
}

std::string AllowList::refusal(std::string_view address) {
  return "url not allowed on the configured scope: " + std::string(address);
}

}  // namespace velmo::host
