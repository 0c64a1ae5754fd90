#pragma once
// The page's files, compiled into the executable. The table is generated at build time (see
// tools/make_asset_table.cpp) and looked up through a gperf perfect hash: a lookup reads no disk,
// allocates nothing and needs no set-up at start.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmo::host {

struct AssetBlob {
  std::string_view key;
  const unsigned char* compressed = nullptr;
  std::size_t compressedSize = 0;
  std::size_t size = 0;  // decompressed; Brotli's one-shot decoder needs the exact figure
};

/// Exact-key lookup ("/index.html"). Defined by the generated table linked into the program.
std::optional<AssetBlob> lookupAsset(std::string_view key) noexcept;

/// Every key of the table, in path order.
std::span<const std::string_view> allAssetKeys() noexcept;

}  // namespace velmo::host
