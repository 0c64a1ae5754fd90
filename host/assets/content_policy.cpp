/*
 * Fills a policy template read from JSON and returns it only if it can travel as a header value.
 * windowPolicy fetches and decompresses the file, then hands its text to windowPolicyFrom, which
 * checks the sources with plainSource before replaceAll inserts them. Failures on either path come
 * back as an empty string.
 */
#include "assets/content_policy.h"

#include <nlohmann/json.hpp>

#include "assets/asset_serving.h"

namespace velmo::host {
namespace {

bool replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  bool found = false;
  // The search resumes behind the inserted value, so a value that contains the placeholder is not
  // expanded again.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
    found = true;
  }
  return found;
}

// A source expression of the policy: no separator, quote or control character can slip in.
bool plainSource(std::string_view source) {
  if (source.empty()) return false;
  for (char c : source) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == ';' || c == ',' || c == '\'') return false;
  }
  return true;
}

}  // namespace

std::string windowPolicyFrom(std::string_view fileText, std::string_view endpointOrigin,
                             const std::vector<std::string>& pictureOrigins) {
  // With exceptions turned off, malformed text yields a discarded value, which fails the object
  // test below.
  const auto parsed = nlohmann::json::parse(fileText, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto window = parsed.find("window");
  if (window == parsed.end() || !window->is_string()) return {};
  if (!plainSource(endpointOrigin)) return {};
  std::string pictures;
  for (const auto& origin : pictureOrigins) {
    // A bad picture origin is merely left out, whereas a bad endpoint gives up the whole policy.
    if (!plainSource(origin)) continue;
    if (!pictures.empty()) pictures += ' ';
    pictures += origin;
  }
  std::string policy = window->get<std::string>();
  if (!replaceAll(policy, "ENDPOINT_ORIGIN", endpointOrigin)) return {};
  // No allowed site: pictures come from the page itself only.
  replaceAll(policy, " PICTURE_ORIGINS", pictures.empty() ? "" : " " + pictures);
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise compare as
  // negative.
  for (char c : policy) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return policy;
}

std::string windowPolicy(std::string_view endpointOrigin,
                         const std::vector<std::string>& pictureOrigins) {
  const auto blob = lookupAsset("/content-policy.json");
  if (!blob) return {};
  const auto bytes = decompressAsset(*blob);
  if (!bytes) return {};
  return windowPolicyFrom(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), endpointOrigin,
      pictureOrigins);
}

}  // namespace velmo::host
