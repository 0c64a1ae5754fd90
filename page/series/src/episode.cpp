#include "velmo/series/episode.h"

#include "sha256.h"

namespace velmo::series {
namespace {

// The suffix " - S<digits>E<digits>" at the end of `title`, or npos.
std::size_t suffixAt(std::string_view title) {
  const std::size_t at = title.rfind(" - S");
  if (at == std::string_view::npos) return at;
  const std::string_view rest = title.substr(at + 4);
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    return i > from;
  };
  if (!digits() || i >= rest.size() || rest[i] != 'E') return std::string_view::npos;
  ++i;
  if (!digits() || i != rest.size()) return std::string_view::npos;
  return at;
}

// Leading zeros dropped, so that S02E05 and S2E5 are one episode.
std::string withoutLeadingZeros(std::string_view code) {
  std::string out;
  bool inNumber = false, sawDigit = false;
  for (char c : code) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      if (inNumber && !sawDigit) out += '0';
      out += c;
      inNumber = false;
      sawDigit = false;
      continue;
    }
    if (!inNumber) inNumber = true;
    if (c == '0' && !sawDigit) continue;
    sawDigit = true;
    out += c;
  }
  if (inNumber && !sawDigit) out += '0';
  return out;
}

}  // namespace

std::string_view titleWithoutEpisode(std::string_view title) {
  const std::size_t at = suffixAt(title);
  return at == std::string_view::npos ? title : title.substr(0, at);
}

namespace {

// The whole key, before it is made short enough to store: "title|S2E5" or "title|description".
std::string wholeKey(std::string_view title, std::string_view description) {
  const std::size_t at = suffixAt(title);
  if (at != std::string_view::npos)
    return std::string(title.substr(0, at)) + "|" + withoutLeadingZeros(title.substr(at + 3));
  if (description.empty()) return {};
  return std::string(title) + "|" + std::string(description);
}

}  // namespace

std::string episodeKey(std::string_view title, std::string_view description) {
  std::string key = wholeKey(title, description);
  if (key.empty()) return key;
  // A short season-and-episode key stays readable; anything else becomes a digest of the
  // whole key, so no key is ever cut (a cut key never matches the uncut one again).
  const bool readable =
      suffixAt(title) != std::string_view::npos && key.size() <= kReadableKeyBytes;
  if (readable) return key;
  return std::string(kDigestKeyPrefix) + detail::sha256Hex(key).substr(0, 32);
}

std::string formerEpisodeKey(std::string_view title, std::string_view description) {
  std::string key = wholeKey(title, description);
  if (key.size() > kFormerKeyBytes) key.resize(kFormerKeyBytes);  // at a byte, as it was stored
  return key;
}

}  // namespace velmo::series
