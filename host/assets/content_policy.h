#pragma once
// The window's content security policy. The page's build writes it into the asset table
// ("/content-policy.json", member "window") with two places left to fill at run time: the host's
// endpoint, the only address the page may fetch from besides its own files (every request goes
// through the bridge), and the sites of the HTTP allow-list, the only ones pictures may come from.
#include <string>
#include <string_view>
#include <vector>

namespace velmo::host {

/// The policy for the window, from the file's text; empty when the text is not of that shape or
/// the result could not be sent as a header.
std::string windowPolicyFrom(std::string_view fileText, std::string_view endpointOrigin,
                             const std::vector<std::string>& pictureOrigins);

/// The window's policy from the asset table's file; empty when the table has none.
std::string windowPolicy(std::string_view endpointOrigin,
                         const std::vector<std::string>& pictureOrigins);

}  // namespace velmo::host
