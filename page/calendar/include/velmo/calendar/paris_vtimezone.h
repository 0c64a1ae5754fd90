// The VTIMEZONE block that describes Europe/Paris over a span of years, derived from the zone
// file the time library embeds: no offset or rule is written by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::calendar {

inline constexpr const char* kParisTzid = "Europe/Paris";

// One change of offset: the instant and what holds before and after it.
struct OffsetChange {
  std::int64_t at = 0;  // seconds since the epoch
  std::int32_t offsetFrom = 0;
  std::int32_t offsetTo = 0;  // seconds east of UTC
  bool toDaylight = false;
  std::string name;  // abbreviation in force after the change (CET, CEST)
};

// The Paris changes from the first of January of `firstYear` to the end of `lastYear`.
std::vector<OffsetChange> parisChanges(int firstYear, int lastYear);

// Unfolded content lines (without CRLF) of the VTIMEZONE covering those years.
std::vector<std::string> parisVtimezone(int firstYear, int lastYear);

}  // namespace velmo::calendar
