#include "velmo/calendar/icalendar.h"

#include <algorithm>
#include <cstdio>

#include "velmo/calendar/content_line.h"
#include "velmo/calendar/paris_vtimezone.h"
#include "velmo/time/civil.h"
#include "velmo/time/paris.h"

namespace velmo::calendar {
namespace {

using velmo::time::CivilDateTime;

std::string compact(const CivilDateTime& t) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buffer;
}

// A reading of the repeated autumn hour names two instants. The standard says a reader takes
// the first, but common readers (pytz-based ones among them) take the second, so such times are
// written in UTC, which every reader places alike. Paris changes by one hour, hence the probe.
bool ambiguousInParis(std::int64_t seconds, const CivilDateTime& wall) {
  constexpr std::int64_t kHour = 3600;
  return velmo::time::parisWallTime(velmo::time::toInstant(seconds - kHour)) == wall ||
         velmo::time::parisWallTime(velmo::time::toInstant(seconds + kHour)) == wall;
}

std::string dateTimeProperty(const char* name, std::int64_t seconds) {
  const auto instant = velmo::time::toInstant(seconds);
  const CivilDateTime wall = velmo::time::parisWallTime(instant);
  if (!ambiguousInParis(seconds, wall)) {
    return std::string(name) + ";TZID=" + kParisTzid + ":" + compact(wall);
  }
  return std::string(name) + ":" + compact(velmo::time::civilFromWallSeconds(seconds)) + "Z";
}

int parisYear(std::int64_t seconds) {
  return velmo::time::parisWallTime(velmo::time::toInstant(seconds)).year;
}

}  // namespace

std::string eventUid(const std::string& recordingId) {
  // Only a safe alphabet goes into the UID; anything else is written as its hex byte, so two
  // different identifiers never share a UID.
  std::string uid = "recording-";
  for (unsigned char c : recordingId) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.') {
      uid += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02X", c);
      uid += hex;
    }
  }
  return uid + "@velmo";
}

std::string writeICalendar(const std::vector<CalendarEvent>& events, std::int64_t stamp) {
  std::vector<std::string> lines = {"BEGIN:VCALENDAR",
                                    "VERSION:2.0",
                                    "PRODID:-//velmo//Enregistrements Free TV//FR",
                                    "CALSCALE:GREGORIAN",
                                    "X-WR-CALNAME:" + escapeText("Mes enregistrements"),
                                    std::string("X-WR-TIMEZONE:") + kParisTzid};
  if (!events.empty()) {
    int first = parisYear(events.front().start);
    int last = first;
    for (const auto& e : events) {
      first = std::min({first, parisYear(e.start)});
      last = std::max({last, parisYear(e.start), parisYear(std::max(e.start + 60, e.end))});
    }
    // From the year before the first event, so the observance in force at that event (the
    // previous autumn's change) is inside the block.
    for (auto& line : parisVtimezone(first - 1, last)) lines.push_back(std::move(line));
  }
  const std::string dtstamp = "DTSTAMP:" + compact(velmo::time::civilFromWallSeconds(stamp)) + "Z";
  for (const auto& e : events) {
    lines.push_back("BEGIN:VEVENT");
    lines.push_back("UID:" + eventUid(e.recordingId));
    lines.push_back(dtstamp);
    lines.push_back(dateTimeProperty("DTSTART", e.start));
    lines.push_back(dateTimeProperty("DTEND", e.end > e.start ? e.end : e.start + 60));
    lines.push_back("SUMMARY:" + escapeText(e.title));
    if (!e.channel.empty()) lines.push_back("LOCATION:" + escapeText(e.channel));
    if (!e.description.empty()) lines.push_back("DESCRIPTION:" + escapeText(e.description));
    if (e.cancelled) {
      // A later version of the same event, so a calendar that imported it withdraws it.
      lines.push_back("SEQUENCE:1");
      lines.push_back("STATUS:CANCELLED");
    }
    lines.push_back("TRANSP:TRANSPARENT");
    lines.push_back("END:VEVENT");
  }
  lines.push_back("END:VCALENDAR");

  std::string out;
  for (const auto& line : lines) out += foldLine(line);
  return out;
}

}  // namespace velmo::calendar
