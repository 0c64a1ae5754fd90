// The outside JSON store that keeps the page's error reports.
#pragma once

#include <string>

namespace velmo::service {

// One PUT of `json` with "Content-Type: application/json". The HTTP status, or 0 when no answer
// came (unreachable, timeout, no address configured).
long putErrorReport(const std::string& url, const std::string& json);

}  // namespace velmo::service
