#pragma once
// The sites the page may reach through HTTP forwarding. Each entry is one HTTPS origin (host name
// and port); an address is allowed only when it parses cleanly and its scheme, host and port are
// exactly those of an entry, so look-alike, suffix and user-information tricks fall outside.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::host {

struct Origin {
  std::string host;  // lower case, as the address gives it once parsed
  std::uint16_t port = 443;
  friend bool operator==(const Origin&, const Origin&) = default;
};

/// Parses an absolute HTTPS address strictly: "https://" host [":" port] then "/", "?", "#" or the
/// end. Refused: other schemes, user information, backslashes, percent-escapes, control or space
/// characters and non-ASCII bytes anywhere, empty or non-numeric ports, a trailing dot, and hosts
/// that are not plain DNS names or dotted IPv4 / bracketed IPv6 literals.
std::optional<Origin> parseHttpsOrigin(std::string_view address);

class AllowList {
 public:
  /// Entries from the page's configured addresses (their host and port; requests to them are
  /// allowed over HTTPS only); an address that names no usable host is an error naming it.
  static std::optional<AllowList> fromAddresses(const std::vector<std::string>& addresses,
                                                std::string* error);

  bool allows(std::string_view address) const;
  const std::vector<Origin>& entries() const { return entries_; }

  /// The text the page receives for a refused address.
  static std::string refusal(std::string_view address);

 private:
  std::vector<Origin> entries_;
};

}  // namespace velmo::host
