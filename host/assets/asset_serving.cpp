/*
 * Turns a request path into decompressed bytes plus a content type. serveAsset drives the work:
 * resolveAsset decodes the path into a stack buffer and tries candidate keys through lookupJoined,
 * then decompressAsset expands the hit and contentTypeFor picks the type from the key that
 * answered. A path that matches no key, or is too long to decode, ends at the index entry, so
 * callers see a page rather than a miss. Nothing is remembered between calls.
 */
#include "assets/asset_serving.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace velmo::host {
namespace {

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool endsWith(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Builds prefix + path + suffix in a caller's buffer and looks it up.
std::optional<AssetBlob> lookupJoined(std::span<char> buffer, std::string_view path,
                                      std::string_view suffix) noexcept {
  const std::size_t length = 1 + path.size() + suffix.size();
  if (length > buffer.size()) return std::nullopt;
  buffer[0] = '/';
  std::memcpy(buffer.data() + 1, path.data(), path.size());
  std::memcpy(buffer.data() + 1 + path.size(), suffix.data(), suffix.size());
  return lookupAsset(std::string_view(buffer.data(), length));
}

}  // namespace

std::optional<std::size_t> percentDecode(std::string_view in, std::span<char> out) noexcept {
  std::size_t written = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // An escape needs both digits inside the input: in "a%4" the "%" is at 1 and 1 + 2 is not
    // below 3, so it is copied literally. "%2F" gives 2 * 16 + 15 = 47, a "/", and the extra step
    // of 2 skips its digits.
    if (c == '%' && i + 2 < in.size()) {
      const int high = hexValue(in[i + 1]);
      const int low = hexValue(in[i + 2]);
      if (high >= 0 && low >= 0) {
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
    }
    if (written == out.size()) return std::nullopt;
    out[written++] = c;
  }
  return written;
}

std::optional<AssetBlob> resolveAsset(std::string_view requestPath) noexcept {
  // Left uninitialised: only the bytes written are read, and clearing 2 KiB per request would
  // cost more than the lookup itself.
  std::array<char, kMaxAssetPath> decoded;
  // The 16 spare bytes hold the leading "/" and the longest suffix: 1 + 1024 + 11 = 1036 fits in
  // 1040.
  std::array<char, kMaxAssetPath + 16> joined;
  std::string_view path = requestPath;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The trailing "/" went before decoding and the leading one goes after it, so an encoded final
  // slash stays in the key while an encoded first one is dropped.
  if (const auto length = percentDecode(path, decoded)) {
    path = std::string_view(decoded.data(), *length);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (std::string_view suffix :
         {std::string_view(), std::string_view(".html"), std::string_view("/index.html")}) {
      if (auto found = lookupJoined(joined, path, suffix)) return found;
    }
  }
  return lookupAsset("/index.html");
}

std::string_view contentTypeFor(std::string_view key) noexcept {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "application/xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".xcf", "image/x-xcf"},
  };
  // The dot is part of each suffix, so "app.mjs" cannot match ".js". The comparison is
  // case-sensitive.
  for (const auto& [extension, type] : kTypes) {
    if (endsWith(key, extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<std::vector<unsigned char>> decompressAsset(const AssetBlob& blob) {
  std::vector<unsigned char> bytes(blob.size);
  // In and out parameter: it enters as the buffer's capacity and returns as the number of bytes
  // written, which must equal the recorded size.
  std::size_t size = blob.size;
  const auto result =
      BrotliDecoderDecompress(blob.compressedSize, blob.compressed, &size, bytes.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != blob.size) return std::nullopt;
  return bytes;
}

std::optional<ServedAsset> serveAsset(std::string_view requestPath) {
  const auto blob = resolveAsset(requestPath);
  if (!blob) return std::nullopt;
  auto bytes = decompressAsset(*blob);
  if (!bytes) return std::nullopt;
  return ServedAsset{blob->key, contentTypeFor(blob->key), std::move(*bytes)};
}

}  // namespace velmo::host
