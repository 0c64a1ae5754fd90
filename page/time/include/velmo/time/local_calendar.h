#pragma once

#include <string>

#include "velmo/time/civil.h"
#include "velmo/time/instant.h"

// Calendar arithmetic on the machine's local clock, through the C library's localtime_r (in the
// browser it follows the browser's zone; natively, the TZ environment variable). Reading is the
// C library's; turning a local reading back into an instant uses resolveWallSeconds, so the
// repeated autumn hour gives the earlier instant natively and in the browser alike.
namespace velmo::time::local {

// The local reading of the instant (weekday and millisecond filled in).
CivilDateTime fields(Instant instant);
// Local offset from UTC at the instant, in seconds east.
int offsetSeconds(Instant instant);
// A local reading -> instant. Fields may be out of range (day 0, hour 25, minute -30): they are
// carried into the neighbouring units first, as Date's setters do.
Instant fromFields(const CivilDateTime& wall);

// Whole days on the local calendar, keeping the local time of day.
Instant addDays(Instant instant, int days);
// Hours or minutes on the local wall clock.
Instant addHours(Instant instant, int hours);
Instant addMinutes(Instant instant, int minutes);
// Set the local hour (and optionally minute, second, millisecond) of the same local day.
Instant setHours(Instant instant, int hour);
Instant setHours(Instant instant, int hour, int minute, int second = 0, int millisecond = 0);
Instant setMinutes(Instant instant, int minute);

int year(Instant instant);
int month(Instant instant);  // 1..12
int day(Instant instant);    // day of the month
int hours(Instant instant);
int minutes(Instant instant);

// "HH:MM", 24-hour.
std::string timeHHMM(Instant instant);
// Whether the two instants fall on the same local calendar date.
bool sameDate(Instant a, Instant b);
// "YYYY-MM-DD" of the local calendar date.
std::string isoDate(Instant instant);
// "dd/mm/yyyy" of the local calendar date (the fr numeric form on the local clock).
std::string numericDate(Instant instant);

}  // namespace velmo::time::local
