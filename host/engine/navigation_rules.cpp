/*
 * Judges addresses by comparing origins, with no state of its own. originOf cuts an address down
 * to scheme and authority and gives an empty string when it cannot; belongsToOrigin takes empty as
 * no match, so such an address never counts as the application's. decideNavigation tries the
 * origin, then the empty documents, then the clicked link, and refuses what is left.
 */
#include "engine/navigation_rules.h"

#include <algorithm>
#include <cctype>

#include "services/url_opening.h"

namespace velmo::host {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string originOf(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return {};
  const std::string_view scheme = url.substr(0, schemeEnd);
  const bool schemeIsPlain = std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
  });
  if (!schemeIsPlain) return {};
  const std::string_view rest = url.substr(schemeEnd + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information would let "velmo://app@elsewhere" pass for the application.
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.find('\\') != std::string_view::npos) {
    return {};
  }
  const std::string name = lower(scheme);
  const bool special = name == "http" || name == "https" || name == "ws" || name == "wss" ||
                       name == "ftp" || name == "file";
  return name + "://" + (special ? lower(authority) : std::string(authority));
}

bool belongsToOrigin(std::string_view url, std::string_view origin) {
  const std::string own = originOf(url);
  // Without the empty check, two addresses that both lack an origin would compare equal.
  return !own.empty() && own == originOf(origin);
}

bool isOwnBlob(std::string_view url, std::string_view origin) {
  return startsWith(url, "blob:") && belongsToOrigin(url.substr(5), origin);
}

NavigationVerdict decideNavigation(std::string_view url, std::string_view appOrigin,
                                   bool userClickedLink) {
  if (belongsToOrigin(url, appOrigin) || isOwnBlob(url, appOrigin)) {
    return NavigationVerdict::kFollow;
  }
  if (url == "about:blank" || url == "about:srcdoc") return NavigationVerdict::kFollow;
  // Reached only by foreign addresses, so a click inside the application never leaves the window.
  if (userClickedLink && isOpenableAddress(url)) return NavigationVerdict::kOpenOutside;
  return NavigationVerdict::kRefuse;
}

bool mainFrameMayShow(std::string_view url, std::string_view appOrigin) {
  return belongsToOrigin(url, appOrigin);
}

}  // namespace velmo::host
