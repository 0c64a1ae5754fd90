// The web site the service also serves: the page build at the root (unknown paths fall back to
// its index document, so a renew link opens the page), and the update feed and installer under
// /windows/. Nothing else of the machine is reachable: not the service's folder, its settings,
// its database, its outbox, nor the folder of the DKIM key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/service/settings.h"

namespace velmo::service {

struct SiteFile {
  std::filesystem::path path;
  std::string contentType;
  bool immutable = false;  // a content-hashed build asset
  // The page's content security policy, sent with its documents (empty: none).
  std::string contentPolicy;
};

class Site {
 public:
  explicit Site(const Settings& settings);
  // `path` is the request's path, already percent-decoded. nullopt: answer 404.
  std::optional<SiteFile> resolve(std::string_view path) const;

 private:
  std::optional<SiteFile> checked(const std::filesystem::path& candidate,
                                  const std::filesystem::path& root) const;

  std::filesystem::path siteDir_;
  std::filesystem::path windowsDir_;
  std::string contentPolicy_;
  std::vector<std::filesystem::path> forbidden_;
};

std::string contentTypeFor(const std::filesystem::path& path);

// The web site's policy that the page's build wrote into `content-policy.json` beside the page
// (its "site" member): the hashes of the page's two inline scripts and the sites of its settings.
// Empty when the file is absent or not of that shape.
std::string sitePolicyFrom(std::string_view fileText);

}  // namespace velmo::service
