/*
 * Builds the text of a daily scheduled task and reads the time of day back out of it. Everything
 * here works on its arguments alone, with no mutable state and no system calls. The day from
 * nextStartDay is meant for the definition's startDay, which renewalTaskXml joins with the time
 * into the trigger's start. timeOfStartBoundary and timeOfDescription read fixed positions in such
 * texts, so a change of wording or layout has to be made on both sides.
 */
#include "services/renewal_task_definition.h"

#include <cstdio>

#include "services/renewal_schedule_service.h"

namespace velmo::host {
namespace {

using namespace std::chrono;

// Zero padding keeps the ten-character width that timeOfStartBoundary relies on: 9 March 2025
// gives 2025-03-09.
std::string formatDay(year_month_day day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

// The day of the next run and whether it is today.
local_days nextRunDay(local_seconds now, TimeOfDay time) {
  const local_days today = floor<days>(now);
  // The range is not checked here: hour 24 would silently land on the next day, so validTimeOfDay
  // has to come first.
  const auto at = today + hours(time.hour) + minutes(time.minute);
  // Strictly later: for 07:30, a clock at 07:29:59 gives today, and one at exactly 07:30:00 gives
  // tomorrow.
  return at > now ? today : today + days(1);
}

bool digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

}  // namespace

bool validTimeOfDay(TimeOfDay time) {
  return time.hour >= 0 && time.hour <= 23 && time.minute >= 0 && time.minute <= 59;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // The unsigned byte matters: where char is signed, UTF-8 bytes from 0x80 up would compare
        // as negative and accented letters would be dropped.
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

std::string renewalTaskXml(const RenewalTaskDefinition& d) {
  // The task runs as the user who turned the switch on, with that user's own rights
  // (InteractiveToken: only while logged on, no stored password; LeastPrivilege: never
  // elevated). A laptop on battery still renews: the default would skip the run.
  std::string xml;
  // The declared encoding fits only once this byte string has been widened to UTF-16, the form COM
  // strings take.
  xml += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  xml += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  xml += "  <RegistrationInfo>\n";
  xml += "    <Author>velmo</Author>\n";
  xml += "    <Description>" + xmlEscaped(renewalTaskDescription(d.time)) + "</Description>\n";
  xml += "  </RegistrationInfo>\n";
  xml += "  <Triggers>\n";
  xml += "    <CalendarTrigger>\n";
  xml += "      <StartBoundary>" + xmlEscaped(d.startDay) + "T" + formatTimeOfDay(d.time) +
         ":00</StartBoundary>\n";
  xml += "      <Enabled>true</Enabled>\n";
  xml += "      <ScheduleByDay>\n";
  xml += "        <DaysInterval>1</DaysInterval>\n";
  xml += "      </ScheduleByDay>\n";
  xml += "    </CalendarTrigger>\n";
  xml += "  </Triggers>\n";
  xml += "  <Principals>\n";
  // This id must match the Context of Actions below, which ties the command to this user.
  xml += "    <Principal id=\"Author\">\n";
  xml += "      <UserId>" + xmlEscaped(d.userId) + "</UserId>\n";
  xml += "      <LogonType>InteractiveToken</LogonType>\n";
  xml += "      <RunLevel>LeastPrivilege</RunLevel>\n";
  xml += "    </Principal>\n";
  xml += "  </Principals>\n";
  xml += "  <Settings>\n";
  xml += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  xml += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  xml += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  xml += "    <StartWhenAvailable>true</StartWhenAvailable>\n";
  // One hour at most: as IgnoreNew drops a start while a run is going, a hung run would otherwise
  // block the following days.
  xml += "    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>\n";
  xml += "    <Enabled>true</Enabled>\n";
  xml += "  </Settings>\n";
  xml += "  <Actions Context=\"Author\">\n";
  xml += "    <Exec>\n";
  // The quotes are added outside the escaping, so the program path must come without its own.
  xml += "      <Command>&quot;" + xmlEscaped(d.program) + "&quot;</Command>\n";
  xml += "      <Arguments>" + xmlEscaped(kRenewalTaskArguments) + "</Arguments>\n";
  xml += "      <WorkingDirectory>" + xmlEscaped(d.workingDirectory) + "</WorkingDirectory>\n";
  xml += "    </Exec>\n";
  xml += "  </Actions>\n";
  xml += "</Task>\n";
  return xml;
}

std::string nextStartDay(local_seconds now, TimeOfDay time) {
  return formatDay(year_month_day{nextRunDay(now, time)});
}

std::string nextDailyRun(local_seconds now, TimeOfDay time) {
  return nextStartDay(now, time) + "T" + formatTimeOfDay(time);
}

std::optional<TimeOfDay> timeOfStartBoundary(std::string_view boundary) {
  // "YYYY-MM-DDTHH:MM", then seconds, fractions or a zone: the time of day as written.
  if (boundary.size() < 16 || boundary[10] != 'T' || boundary[13] != ':') return std::nullopt;
  // Only the date's shape is checked, as the day is not used: 2025-99-99T07:30 still gives 07:30.
  if (!digits(boundary.substr(0, 4)) || boundary[4] != '-' || !digits(boundary.substr(5, 2)) ||
      boundary[7] != '-' || !digits(boundary.substr(8, 2))) {
    return std::nullopt;
  }
  return parseTimeOfDay(boundary.substr(11, 5));
}

namespace {
// Shared by writer and reader; changing it makes the descriptions of tasks already registered
// unreadable.
constexpr std::string_view kDescriptionLead = "Renouvelle chaque jour à ";
}

std::string renewalTaskDescription(TimeOfDay time) {
  return std::string(kDescriptionLead) + formatTimeOfDay(time) +
         " les séries programmées dans velmo, quand votre session est ouverte (un passage manqué "
         "a lieu dès que possible). Se règle dans velmo, « Mes séries ».";
}

std::optional<TimeOfDay> timeOfDescription(std::string_view description) {
  if (description.substr(0, kDescriptionLead.size()) != kDescriptionLead) return std::nullopt;
  // The prefix check guarantees this offset is within the text; a description ending there yields
  // an empty piece, not an exception.
  return parseTimeOfDay(description.substr(kDescriptionLead.size(), 5));
}

std::string renewalTaskName(std::string_view userSid) {
  return "velmo – renouvellement des séries (" + std::string(userSid) + ")";
}

}  // namespace velmo::host
