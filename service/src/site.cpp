/*
 * Turns a request path into a file that may be served, or into nothing. The constructor settles
 * what does not change later: two canonical root folders, the content policy and the list of
 * refused paths. resolve() then splits the path into segments, builds a candidate under one of the
 * roots and hands it to checked(), which judges the canonical path and not the one asked for.
 * Settings and the policy file are read at construction, so a later change to them needs a new
 * Site.
 */
#include "velmo/service/site.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace velmo::service {
namespace fs = std::filesystem;
namespace {

// The weak form also accepts a path whose last parts do not exist yet: links in the existing part
// are resolved and the rest is only normalized. An error gives an empty path, which the callers
// treat as no path.
fs::path canonicalOrEmpty(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path result = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? fs::path{} : result;
}

bool within(const fs::path& path, const fs::path& root) {
  // An empty root has no components to differ in, so without this test it would contain every
  // path.
  if (root.empty()) return false;
  // The comparison goes by whole components: /srv/site holds /srv/site/a but not /srv/site2. A
  // path equal to the root counts as within it, which lets forbidden_ name single files as well as
  // folders.
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return rootEnd == root.end();
}

// Segments that never name a servable file: parent or current folder, hidden files (such as an
// access rule file), and characters that a path must not hold.
bool acceptableSegment(std::string_view segment) {
  if (segment.empty() || segment.front() == '.') return false;
  // The length is given because the set contains a NUL, which would otherwise end the string after
  // the backslash.
  return segment.find_first_of(std::string_view("\\\0:", 3)) == std::string_view::npos;
}

}  // namespace

std::string contentTypeFor(const fs::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "application/xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".exe", "application/vnd.microsoft.portable-executable"},
  };
  auto it = kTypes.find(path.extension().string());
  // The lookup is case-sensitive and sees the last extension only: app.min.js is found as .js,
  // while A.PNG falls back to the octet stream.
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string sitePolicyFrom(std::string_view fileText) {
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // so gives an empty policy.
  const auto parsed = nlohmann::json::parse(fileText, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto site = parsed.find("site");
  if (site == parsed.end() || !site->is_string()) return {};
  std::string policy = site->get<std::string>();
  // A header value holds no line break nor control character.
  for (char c : policy) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count
    // as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return policy;
}

Site::Site(const Settings& settings)
    : siteDir_(canonicalOrEmpty(settings.siteDir)),
      windowsDir_(canonicalOrEmpty(settings.windowsDir)) {
  if (!siteDir_.empty()) {
    std::ifstream in(siteDir_ / "content-policy.json", std::ios::binary);
    std::ostringstream text;
    if (in && (text << in.rdbuf())) contentPolicy_ = sitePolicyFrom(text.str());
  }
  for (const fs::path& path :
       {settings.settingsFile, fs::path(settings.mail.dkimKeyFile).parent_path(),
        fs::path(settings.mail.dkimKeyFile), settings.database.sqliteFile,
        fs::path(settings.mail.outboxDir)}) {
    fs::path canonical = canonicalOrEmpty(path);
    // A root path here would refuse every file. A key stored as /dkim.pem, for example, has "/" as
    // its parent folder.
    if (!canonical.empty() && canonical != canonical.root_path()) forbidden_.push_back(canonical);
  }
  // The folder of the settings file holds the service's own files (service/ in the embedded
  // default): none of it is served, unless the site itself lies inside that folder.
  const fs::path settingsFolder = canonicalOrEmpty(settings.settingsFile.parent_path());
  if (!settingsFolder.empty() && settingsFolder != settingsFolder.root_path() &&
      !within(siteDir_, settingsFolder)) {
    forbidden_.push_back(settingsFolder);
  }
  // The SQLite journal files sit beside the database.
  if (!settings.database.sqliteFile.empty()) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      forbidden_.push_back(canonicalOrEmpty(settings.database.sqliteFile.string() + suffix));
    }
  }
}

std::optional<SiteFile> Site::checked(const fs::path& candidate, const fs::path& root) const {
  const fs::path real = canonicalOrEmpty(candidate);
  // Symbolic links may not lead out of the served folder.
  if (real.empty() || !within(real, root)) return std::nullopt;
  // Testing the resolved path also catches a link inside the site that points at a refused file.
  for (const fs::path& refused : forbidden_) {
    if (within(real, refused)) return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return SiteFile{real, contentTypeFor(real), false, {}};
}

std::optional<SiteFile> Site::resolve(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> segments;
  std::size_t start = 1;
  // The bound includes path.size(), so "/" gives one empty segment. Empty segments are dropped:
  // "/a//b/" becomes a, b.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty()) {
      if (!acceptableSegment(segment)) return std::nullopt;
      segments.emplace_back(segment);
    }
    start = end + 1;
  }

  // This branch always returns, so a folder named windows inside the site is never reached and a
  // miss here does not get the index page.
  if (!segments.empty() && segments.front() == "windows") {
    if (windowsDir_.empty() || segments.size() != 2 ||
        (segments[1] != "version.json" && segments[1] != "velmo.exe")) {
      return std::nullopt;
    }
    auto file = checked(windowsDir_ / segments[1], windowsDir_);
    return file;
  }

  if (siteDir_.empty()) return std::nullopt;
  fs::path candidate = siteDir_;
  // No segment holds a slash, so each one is appended; an absolute part would replace the whole
  // candidate.
  for (const auto& segment : segments) candidate /= segment;
  std::error_code ec;
  if (fs::is_directory(candidate, ec)) candidate /= "index.html";
  if (fs::exists(candidate, ec)) {
    auto file = checked(candidate, siteDir_);
    // "/assets/app.js" is marked immutable, "/assets" alone is not.
    if (file) file->immutable = segments.size() >= 2 && segments.front() == "assets";
    if (file && file->path.extension() == ".html") file->contentPolicy = contentPolicy_;
    return file;  // an existing file that may not be served is refused, not replaced
  }
  // A path that matches no file gets the site's index page, with the policy, instead of a refusal.
  auto index = checked(siteDir_ / "index.html", siteDir_);
  if (index) index->contentPolicy = contentPolicy_;
  return index;
}

}  // namespace velmo::service
