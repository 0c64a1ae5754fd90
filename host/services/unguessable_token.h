#pragma once
// Names a page-side capability (a forwarded body) so that only the document it was handed to
// can use it: 128 bits from the system's random source, as lowercase hex.
#include <string>

namespace velmo::host {

std::string unguessableToken();

/// The shape `unguessableToken` produces; anything else is refused before any lookup.
bool looksLikeToken(std::string_view text);

}  // namespace velmo::host
