/*
 * Turns the next bytes of a ByteQueue into one base64 message for the page. readBodyChunk blocks
 * in readGathered, encodes what arrived and marks whether anything can follow; a failure travels
 * in the same BodyChunk instead of as an exception.
 */
#include "services/body_chunk.h"

#include <vector>

namespace velmo::host {

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8,
  // none give 0.
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t o = 0;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // A single byte left over, 0x4D, gives "TQ==": two characters and two padding signs.
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = (at(i) << 16) | (two ? at(i + 1) << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = two ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

BodyChunk readBodyChunk(ByteQueue& body, std::size_t room,
                        std::chrono::steady_clock::duration gather) noexcept {
  BodyChunk chunk;
  try {
    std::vector<char> raw(room);
    const std::size_t got = body.readGathered(raw.data(), raw.size(), gather);
    // Asked after the read, so the last bytes and the end can share one chunk.
    chunk.ended = got == 0 || body.exhausted();
    chunk.base64 = base64Encode(std::string_view(raw.data(), got));
  } catch (...) {  // out of memory for the chunk (std::bad_alloc, std::length_error)
    chunk = {};
  }
  if (!chunk.ended && chunk.base64.empty() && room > 0) {
    // Only a failure leaves a chunk with neither bytes nor the end.
    body.close();
    chunk.ended = true;
    chunk.failure = std::string(kChunkUnreadable);
  }
  return chunk;
}

}  // namespace velmo::host
