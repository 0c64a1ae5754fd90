#pragma once
// Names a page-side capability (a forwarded body) so that only the document it was handed to
// can use it: 128 bits from the system's random source, as lowercase hex.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::host {

/// Fills `out` from a cryptographic source; false when it could not.
using RandomFill = bool (*)(std::span<unsigned char> out);

/// The kernel's generator (getrandom on Linux, the system-preferred generator on Windows),
/// never the processor's instruction directly, and never a seeded sequence.
bool systemRandomFill(std::span<unsigned char> out);

/// A new token, or nothing when the source failed or gave a draw no working generator gives
/// (all bits equal: the failure mode of a broken hardware generator). Never throws.
std::optional<std::string> unguessableToken(RandomFill fill = systemRandomFill);

/// The shape `unguessableToken` produces; anything else is refused before any lookup.
bool looksLikeToken(std::string_view text);

}  // namespace velmo::host
