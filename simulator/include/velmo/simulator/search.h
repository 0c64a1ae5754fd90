#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmo/simulator/guide.h"

namespace velmo::simulator {

// A clock-time bound of the programme search: "HH:MM", or a whole hour "HH" that stands for
// the whole of that hour (HH:00 as a lower bound, HH:59 as an upper one).
std::optional<int> parseClockBound(const std::string& text, bool upper);

struct SearchAnswer {
  bool success = false;
  std::string error;              // why, when not a success
  std::vector<Broadcast> guide;   // time order
  std::int64_t untilSeconds = 0;  // end of the period covered
};

// The "same" search: the broadcasts of the title (episode suffixes ignored, ASCII case ignored)
// on the channel whose Paris start time lies within [after, before] (wrapping past midnight
// when after > before), from today's Paris midnight to the end of the covered period.
SearchAnswer searchSame(const Guide& guide, std::int64_t now, int days, const std::string& channel,
                        const std::string& searchType, const std::string& title,
                        const std::string& after, const std::string& before);

// "YYYY-MM-DD HH:MM" on the Paris clock.
std::string parisDateTimeText(std::int64_t seconds);

}  // namespace velmo::simulator
