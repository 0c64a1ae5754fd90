#include "velmo/service/rate_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

namespace velmo::service {

namespace {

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

std::string countedAddress(const std::string& address) {
  std::string text = lower(address);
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

std::string clientKey(const std::string& address) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return address;
  // An IPv4 client seen through an IPv6 socket is its IPv4 address.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, bytes.begin())) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    return text;
  }
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace velmo::service
