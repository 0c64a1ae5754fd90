#include "services/unguessable_token.h"

#include <array>
#include <cstdint>
#include <random>
#include <string_view>

namespace velmo::host {

namespace {
constexpr std::size_t kTokenBytes = 16;
}  // namespace

std::string unguessableToken() {
  // std::random_device draws from the platform's cryptographic source (the processor's or the
  // system's generator), never from a seeded pseudo-random sequence.
  thread_local std::random_device source;
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  token.reserve(kTokenBytes * 2);
  for (std::size_t i = 0; i < kTokenBytes; i += 4) {
    std::uint32_t word = source();
    for (int byte = 0; byte < 4; ++byte, word >>= 8) {
      token.push_back(kHex[(word >> 4) & 0xf]);
      token.push_back(kHex[word & 0xf]);
    }
  }
  return token;
}

bool looksLikeToken(std::string_view text) {
  if (text.size() != kTokenBytes * 2) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace velmo::host
