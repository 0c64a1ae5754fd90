// An iCalendar file (RFC 5545) of recordings: one VEVENT per recording, times on the Paris
// clock with the zone described inside the file, so any calendar program places them right.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::calendar {

struct CalendarEvent {
  std::string recordingId;  // the operator's identifier, as text: the source of a stable UID
  std::string title;
  std::string channel;      // shown as the event's place
  std::string description;  // optional
  std::int64_t start = 0;   // seconds since the epoch
  std::int64_t end = 0;     // seconds since the epoch; an end not after the start is taken as
                            // one minute after it (an event must end after it starts)
  bool cancelled = false;   // a recording removed (moved elsewhere): its event is withdrawn
};

// The UID of a recording's event: the same recording gives the same UID in every export, so a
// calendar program updates the event instead of duplicating it on a second import.
std::string eventUid(const std::string& recordingId);

// The whole file, CRLF line ends. No METHOD: the file is a plain calendar to import or subscribe
// to, not a scheduling message. `stamp` (seconds since the epoch) is the creation time written
// in every event's DTSTAMP.
std::string writeICalendar(const std::vector<CalendarEvent>& events, std::int64_t stamp);

}  // namespace velmo::calendar
