#pragma once

#include <string>

namespace velmo::time {

// "0h" for zero or less, otherwise hours then minutes: 1h, 1h05min, 45min, 25h01min (hours are
// not folded into days). Under a minute gives empty text.
std::string secondsToReadableFormat(double seconds);

}  // namespace velmo::time
