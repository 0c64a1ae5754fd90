/*
 * Reduces mail and network addresses to common keys, so that variants of one address give the same
 * key. Mail addresses are folded by their provider's rules, network addresses cut to a prefix.
 */
#include "velmo/service/rate_limit.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include "velmo/service/client_address.h"

namespace velmo::service {

namespace {

// Changes ASCII letters only, whatever the locale; the bytes of other characters stay as they are.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isOneOf(const std::string& domain, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), domain) != names.end();
}

}  // namespace

// The local part "A.b+news" at googlemail.com becomes "ab" at gmail.com; at outlook.com it becomes
// "a.b", since dots are dropped for Gmail alone.
std::string countedAddress(const std::string& address) {
  std::string text = lower(address);
  // The last @ separates the domain, as a quoted local part may contain one itself.
  const auto at = text.rfind('@');
  if (at == std::string::npos) return text;
  std::string local = text.substr(0, at);
  std::string domain = text.substr(at + 1);
  if (domain == "googlemail.com") domain = "gmail.com";
  const bool gmail = domain == "gmail.com";
  const bool plusIgnored =
      gmail || isOneOf(domain, {"outlook.com", "outlook.fr", "hotmail.com", "hotmail.fr",
                                "live.com", "live.fr", "icloud.com", "me.com", "mac.com",
                                "protonmail.com", "proton.me", "pm.me", "fastmail.com"});
  if (plusIgnored) {
    const auto plus = local.find('+');
    if (plus != std::string::npos) local.erase(plus);
  }
  if (gmail) std::erase(local, '.');
  return local + '@' + domain;
}

// IPv4 keeps the full address as client and its first 3 bytes as network. IPv6 keeps 8 bytes (/64)
// and 6 bytes (/48). Text that does not parse serves as both keys unchanged.
ClientKeys clientKeys(const std::string& address) {
  auto parsed = parseAddress(address);
  if (!parsed) return {address, address};
  Network network = *parsed;
  std::fill(network.bytes.begin() + (network.v4 ? 3 : 6), network.bytes.end(), 0);
  if (parsed->v4) return {toText(*parsed), toText(network) + "/24"};
  Network client = *parsed;
  std::fill(client.bytes.begin() + 8, client.bytes.end(), 0);
  return {toText(client) + "/64", toText(network) + "/48"};
}

std::string clientKey(const std::string& address) { return clientKeys(address).client; }

}  // namespace velmo::service
