#pragma once

#include <string>
#include <string_view>

#include "velmo/time/instant.h"

namespace velmo::time::test {

// The machine zone the test run was started for: "--zone=NAME" on the command line, else the
// TZ environment variable where the C library can see it (natively), else Europe/Paris.
const std::string& requestedZone();

// The machine zone the C library actually follows, recognised by its 2026 offsets:
// "Europe/Paris", "Pacific/Auckland", or empty for any other.
std::string machineZone();

// Paris wall-clock text -> instant, failing the test on bad text.
Instant paris(std::string_view text);

// 2026-01-05T18:00:00Z style text of an instant, for readable failures.
std::string utc(Instant instant);

}  // namespace velmo::time::test
