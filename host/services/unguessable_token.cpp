#include "services/unguessable_token.h"

#include <algorithm>
#include <array>
#include <cerrno>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <sys/random.h>
#endif

namespace velmo::host {

namespace {
constexpr std::size_t kTokenBytes = 16;
}  // namespace

bool systemRandomFill(std::span<unsigned char> out) {
#ifdef _WIN32
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
#endif
}

std::optional<std::string> unguessableToken(RandomFill fill) {
  std::array<unsigned char, kTokenBytes> draw{};
  if (fill == nullptr || !fill(draw)) return std::nullopt;
  const bool allSame =
      std::all_of(draw.begin(), draw.end(), [&](unsigned char b) { return b == draw[0]; });
  if (allSame) return std::nullopt;
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string token;
  token.reserve(kTokenBytes * 2);
  for (const unsigned char byte : draw) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xf]);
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
