#pragma once
// One chunk of a forwarded body as the page receives it over a script message: text, since the
// engine's messages carry strings and plain objects but no byte arrays (a Uint8Array arrives as
// an object with one property per byte, an ArrayBuffer as an empty object), so base64, which
// the page decodes natively.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "services/byte_queue.h"

namespace velmo::host {

struct BodyChunk {
  std::string base64;
  bool ended = false;                  // nothing follows this chunk
  std::optional<std::string> failure;  // the chunk could not be read: the page's read fails
};

/// The failure a chunk reports when the host has no memory or no thread for it.
inline constexpr std::string_view kChunkUnreadable = "le logiciel n’a pas pu lire la réponse";

/// Reads up to `room` bytes of `body` (waiting for the first ones, then gathering for
/// `gather`) and encodes them. Never throws: without memory for the chunk the body is closed,
/// which ends its transfer, and the chunk carries a failure rather than passing for the end.
BodyChunk readBodyChunk(ByteQueue& body, std::size_t room,
                        std::chrono::steady_clock::duration gather) noexcept;

std::string base64Encode(std::string_view bytes);

}  // namespace velmo::host
