#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/time/result.h"

namespace velmo::time {

// What a zone says at one instant.
struct LocalTimeType {
  std::int32_t utOffset = 0;  // seconds east of UTC
  bool isDst = false;
  std::string abbreviation;
};

// A POSIX TZ string as found in the footer of TZif v2+ files, e.g. "CET-1CEST,M3.5.0,M10.5.0/3".
// Supports the M (month.week.day), J (Julian, no leap day) and plain day-of-year rule forms,
// quoted <+01> names, and transition times outside 0..24 h (RFC 8536 section 3.3.1).
class PosixTz {
 public:
  static Result<PosixTz> parse(std::string_view text);

  LocalTimeType typeAt(std::int64_t unixSeconds) const;
  std::int32_t offsetAt(std::int64_t unixSeconds) const { return typeAt(unixSeconds).utOffset; }
  bool hasDst() const { return hasDst_; }

  struct Rule {
    enum class Kind { kMonthWeekDay, kJulianNoLeap, kDayOfYear };
    Kind kind = Kind::kMonthWeekDay;
    int month = 0, week = 0, weekday = 0;  // kMonthWeekDay
    int dayNumber = 0;                     // kJulianNoLeap (1..365) or kDayOfYear (0..365)
    std::int32_t time = 7200;              // seconds after local midnight
  };

 private:
  std::int64_t transitionUtc(std::int64_t year, const Rule& rule, std::int32_t offsetBefore) const;

  std::string stdName_, dstName_;
  std::int32_t stdOffset_ = 0, dstOffset_ = 0;  // seconds east of UTC
  bool hasDst_ = false;
  Rule start_, end_;
};

// A zone read from TZif bytes (RFC 8536, version 2 or later: the 64-bit body is used). Instants
// past the last transition follow the footer's POSIX TZ rule.
class TzifZone {
 public:
  static Result<TzifZone> parse(std::span<const std::uint8_t> bytes);

  LocalTimeType typeAt(std::int64_t unixSeconds) const;
  std::int32_t offsetAt(std::int64_t unixSeconds) const { return typeAt(unixSeconds).utOffset; }

  // The wall-clock seconds (counted as if UTC) -> unix seconds, by resolveWallSeconds.
  std::int64_t resolve(std::int64_t wallSeconds) const;

  const std::vector<std::int64_t>& transitions() const { return transitions_; }
  const std::string& footer() const { return footer_; }

 private:
  std::vector<std::int64_t> transitions_;
  std::vector<std::uint8_t> transitionTypes_;
  std::vector<LocalTimeType> types_;
  std::string footer_;
  std::optional<PosixTz> rule_;
};

// The one rule this project uses to turn a wall-clock reading into an instant, for any zone
// given by its offset function: a reading that occurs twice (the repeated autumn hour) gives the
// earlier instant; a reading inside a gap (spring forward) is moved forward by the gap's length,
// i.e. read with the offset in force before the gap. Browsers do the same; glibc's mktime does
// not, which is why the machine-local conversion uses this too.
std::int64_t resolveWallSeconds(std::int64_t wallSeconds,
                                const std::function<std::int32_t(std::int64_t)>& offsetAt);

}  // namespace velmo::time
