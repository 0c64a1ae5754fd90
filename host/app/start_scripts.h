#pragma once
// The scripts the host runs in every document, compiled in from host/scripts/*.js.
#include <string_view>

namespace velmo::host {
extern const std::string_view kBridgeScript;
extern const std::string_view kOpenLinksScript;
}  // namespace velmo::host
