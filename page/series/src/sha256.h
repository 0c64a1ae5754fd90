// SHA-256 (FIPS 180-4) of a byte string, as lowercase hex. The page's WebAssembly build has no
// crypto library, and the page and the renewer must compute the same episode digests.
#pragma once

#include <string>
#include <string_view>

namespace velmo::series::detail {

std::string sha256Hex(std::string_view bytes);

}  // namespace velmo::series::detail
