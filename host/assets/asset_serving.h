#pragma once
// How a request to the application origin becomes one file of the asset table: the path is
// normalised, looked up with its fallbacks (so a page address always lands on a document), then
// decompressed with the content type its extension calls for.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.h"

namespace velmo::host {

struct ServedAsset {
  std::string_view key;          // the table entry that answered
  std::string_view contentType;  // from the key's extension
  std::vector<unsigned char> bytes;
};

/// Longest request path considered; longer ones cannot name a file and fall back to the index.
inline constexpr std::size_t kMaxAssetPath = 1024;

/// Percent-decodes into `out` (no allocation). Malformed escapes are kept as written. Returns the
/// decoded length, or nothing when it would not fit.
std::optional<std::size_t> percentDecode(std::string_view in, std::span<char> out) noexcept;

/// Finds the entry that answers `requestPath` (the path of the request, without query): one
/// trailing "/" removed, percent-decoded, leading "/" ignored, empty meaning "index.html"; then the
/// path, the path + ".html", the path + "/index.html", and finally "/index.html".
/// Allocates nothing.
std::optional<AssetBlob> resolveAsset(std::string_view requestPath) noexcept;

/// Content type for a key, from its extension.
std::string_view contentTypeFor(std::string_view key) noexcept;

/// Decompresses one entry; nothing when the stored bytes are damaged.
std::optional<std::vector<unsigned char>> decompressAsset(const AssetBlob& blob);

/// The whole serving step: resolve, then decompress. Nothing only when the table lacks an index
/// or an entry cannot be decompressed.
std::optional<ServedAsset> serveAsset(std::string_view requestPath);

}  // namespace velmo::host
