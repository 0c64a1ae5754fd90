#include "velmo/time/duration.h"

#include <cmath>
#include <cstdio>

namespace velmo::time {

std::string secondsToReadableFormat(double seconds) {
  // Also catches NaN and infinity: a duration that is no finite number reads as none.
  if (!(seconds > 0) || !std::isfinite(seconds)) return "0h";
  const double hours = std::floor(seconds / 3600);
  const int minutes = static_cast<int>(std::floor(std::fmod(seconds, 3600) / 60));
  std::string text;
  char buffer[400];
  if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%.0fh", hours);
    text += buffer;
  }
  if (minutes > 0) {
    std::snprintf(buffer, sizeof buffer, "%02dmin", minutes);
    text += buffer;
  }
  return text;
}

}  // namespace velmo::time
