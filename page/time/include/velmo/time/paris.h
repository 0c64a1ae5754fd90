#pragma once

#include <string_view>

#include "velmo/time/civil.h"
#include "velmo/time/clock.h"
#include "velmo/time/instant.h"
#include "velmo/time/result.h"
#include "velmo/time/tzif.h"

namespace velmo::time {

// The "Europe/Paris" zone of the tz database, embedded at build time.
const TzifZone& parisZone();

// Paris offset from UTC at the instant, in minutes (60 in winter, 120 in summer).
int parisOffsetMinutes(Instant instant);

// The Paris wall-clock reading of the instant (weekday filled in).
CivilDateTime parisWallTime(Instant instant);

// A Paris wall-clock reading -> instant: the repeated autumn hour gives the earlier instant, a
// reading inside the spring gap moves forward by the gap's length.
Instant parisInstant(const CivilDateTime& wall);

// Reads wall-clock text "YYYY-MM-DD", optionally followed by " " or "T" and "HH:MM" or
// "HH:MM:SS" (fractions of a second allowed), as Paris time. A numeric offset after the time
// (+01:00, -0500, +01) is accepted and ignored; "Z", or anything that is not a valid date or
// date-time, gives an error.
Result<Instant> newDate(std::string_view text);
// A copy of the instant (a number is milliseconds since the epoch).
inline Instant newDate(Instant instant) { return instant; }
// No value: the current instant.
inline Instant newDate(const Clock& clock) { return clock.now(); }

// True when the Paris offset at the instant is exactly 60 minutes.
bool estHeureHiver(Instant instant);

}  // namespace velmo::time
