/*
 * Turns the guide selection into recording tasks and prepares the dialog that precedes their
 * booking. beforeProgrammer empties the plan, then builds it either from the chosen times and
 * recurrence days or from the ticked broadcasts of a search, has recurring plans checked, and
 * reads the quota last. Units differ along the way: margins are set in minutes, instants count
 * milliseconds, and tasks hold their times and margins in seconds. watch keeps the recurrence days
 * in step with the selection and the recording type.
 */
#include "features/plan.h"

#include <algorithm>
#include <map>

#include "core.h"
#include "velmo/time/duration.h"
#include "velmo/time/formats.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {

constexpr const char* kNoProfile = "Choisissez d'abord votre profil Free TV (OQEE).";
constexpr const char* kQuotaUnavailable =
    "Le quota d'enregistrement n'a pas pu être lu : Free TV (OQEE) ne répond pas ou sa réponse "
    "est illisible. Réessayez dans un instant.";

// "HH:MM" -> hours and minutes, when it has that shape.
std::optional<std::pair<int, int>> clockTime(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return std::pair{(text[0] - '0') * 10 + (text[1] - '0'), (text[3] - '0') * 10 + (text[4] - '0')};
}

// Paris wall-clock "YYYY-MM-DDTHH:MM:00" -> seconds.
std::optional<std::int64_t> parisSeconds(const std::string& isoDate, const std::string& hhmm) {
  auto at = vt::newDate(isoDate + "T" + hhmm + ":00");
  if (!at.ok()) return std::nullopt;
  return vt::toTimestamp(at.value());
}

std::string occurrenceOf(std::int64_t start, const std::string& startTime) {
  return vt::newIntlDateTimeFormat(vt::toInstant(start), vt::Format::kLongDate) + " (" + startTime +
         ")";
}

}  // namespace

// ---- Derived values ------------------------------------------------------------------------

std::optional<Details> Plan::enregistrementDetails() const {
  // Chosen programmes take precedence over a free time range, and only they are widened by the
  // margins. Programmes from 20:00 to 21:00 with margins of 5 and 10 minutes give 19:55 to 21:10,
  // a duration of 4500 seconds.
  const Guide& guide = core_.guide;
  const auto chosen = guide.selectedProgrammes();
  vt::Instant start = 0;
  vt::Instant end = 0;
  if (!chosen.empty()) {
    start = vt::toInstant(chosen.front().start) - std::int64_t{margeBefore} * 60000;
    end = vt::toInstant(chosen.back().end) + std::int64_t{margeAfter} * 60000;
  } else if (guide.validSelectedFreeTime() && guide.selectedDate) {
    auto midnight = vt::newDate(guide.selectedDate->iso);
    auto from = clockTime(guide.selectedFreeTime.start);
    auto to = clockTime(guide.selectedFreeTime.end);
    if (!midnight.ok() || !from || !to) return std::nullopt;
    start = vt::local::setHours(midnight.value(), from->first, from->second);
    end = vt::local::setHours(midnight.value(), to->first, to->second);
    // Both texts have the form HH:MM, so comparing them as text compares the times. A range from
    // 23:00 to 01:00 therefore ends on the next day.
    if (guide.selectedFreeTime.end < guide.selectedFreeTime.start) end = vt::local::addDays(end, 1);
  } else {
    return std::nullopt;
  }
  Details d;
  // Without a channel the details are still returned, with the channel members at their defaults.
  if (const Channel* channel = core_.channels.selectedChannel()) {
    d.channelId = channel->id;
    d.channelName = channel->name;
  }
  d.start = start;
  d.end = end;
  d.startTime = vt::newIntlDateTimeFormat(start, vt::Format::kTime);
  d.endTime = vt::newIntlDateTimeFormat(end, vt::Format::kTime);
  d.startDate = vt::newIntlDateTimeFormat(start, vt::Format::kLongDate);
  d.duration = static_cast<double>(end - start) / 1000.0;
  d.durationFormatted = vt::secondsToReadableFormat(d.duration);
  return d;
}

// The result is zero for the \"programme\" type. For the others, task times in seconds are divided
// down and the margins added as minutes: one hour with margins of 5 and 10 gives 75. The free
// range has no margins to add.
double Plan::totalMinutesSelectedProgrammes() const {
  if (typeEnregistrement == "programme") return 0;
  const auto chosen = core_.guide.selectedProgrammes();
  if (!chosen.empty())
    return static_cast<double>(chosen.back().end - chosen.front().start) / 60.0 + margeBefore +
           margeAfter;
  if (core_.guide.isFreeTime()) {
    auto details = enregistrementDetails();
    return details ? details->duration / 60.0 : 0;
  }
  return 0;
}

std::vector<Recurrence> Plan::possibleRecurrences() const {
  std::vector<Recurrence> out;
  if (!core_.guide.selectedDate) return out;
  vt::Instant at = core_.guide.selectedDate->date;
  // The list runs from the chosen day to 28 days later, both included, which makes 29 entries. A
  // position is thus the number of days after the chosen one: 7 is a week later. The size limit in
  // the loop is only a backstop.
  const vt::Instant endMark = vt::local::addDays(at, 28);
  out.push_back({at, vt::newIntlDateTimeFormat(at, vt::Format::kLongDate)});
  while (at < endMark && out.size() < 64) {
    at = vt::local::addDays(at, 1);
    out.push_back({at, vt::newIntlDateTimeFormat(at, vt::Format::kLongDate)});
  }
  return out;
}

// Sums seconds, as task times and margins are both in seconds here; a task without margins adds
// just its own length.
std::string Plan::totalToDo() const {
  double total = 0;
  for (const auto& t : enregistrementsToDo)
    total += static_cast<double>(t.end - t.start + t.marge_before.value_or(0) +
                                 t.marge_after.value_or(0));
  return vt::secondsToReadableFormat(total);
}

// A task counts as finished once it is booked or carries an error, so this does not mean that all
// were booked. An empty plan gives true.
bool Plan::enregistrementsAllDone() const {
  return std::none_of(enregistrementsToDo.begin(), enregistrementsToDo.end(),
                      [](const RecordingTask& t) { return !t.done && t.error.empty(); });
}

// ---- Operations ----------------------------------------------------------------------------

void Plan::clearTasks() {
  // The new generation tells an execution still under way that its outcomes no longer belong to
  // this list.
  enregistrementsToDo.clear();
  ++generation_;
}

// The upper bound matches the last position of possibleRecurrences. Day 0 can be added but not
// taken away, so the chosen day itself stays in the plan.
void Plan::toggleRecurrence(int index) {
  if (index < 0 || index > 28) return;
  auto it = std::find(selectedReccurencesIndex.begin(), selectedReccurencesIndex.end(), index);
  if (it == selectedReccurencesIndex.end())
    selectedReccurencesIndex.push_back(index);
  else if (index != 0)
    selectedReccurencesIndex.erase(it);
}

// When it returns false, the reason has already been shown in a dialog, so the caller only has to
// stop.
Task<bool> Plan::getQuota() {
  const Json* profile = core_.session.selectedProfile();
  if (!profile) {
    core_.dialogs.showError(kNoProfile);
    co_return false;
  }
  HttpRequest request =
      oqee::quotaRequest(settings().operatorApiBase, idOf(*profile), core_.session.token);
  HttpResult result = co_await runtime().http(std::move(request));
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer) {
    core_.dialogs.showError(kQuotaUnavailable);
    co_return false;
  }
  if (auto read = oqee::readQuota(*answer)) quota = *read;
  co_return true;
}

Detached Plan::beforeProgrammer() {
  // The emptying must come first because both builders append to the list.
  clearTasks();
  if (showTypeEnregistrement && typeEnregistrement != "horaire") {
    bool built = co_await buildRecurringProgrammePlan();
    if (!built) co_return;
  } else {
    buildTimePlan();
  }
  core_.dialogs.showSpinner();
  // A recurring plan is checked against the recorder first: nothing is booked twice.
  if (showTypeEnregistrement || typeEnregistrement == "horaire") {
    bool checked = co_await core_.series.checkPlannedTasks();
    // The spinner has no owner that closes it by itself, so this early exit must hide it as the
    // normal path does.
    if (!checked) {
      core_.dialogs.hideSpinner();
      co_return;
    }
  }
  bool read = co_await getQuota();
  core_.dialogs.hideSpinner();
  if (read) core_.dialogs.quota.show = true;
}

void Plan::buildTimePlan() {
  const auto details = enregistrementDetails();
  const auto recurrences = possibleRecurrences();
  if (!details) return;
  const auto chosen = core_.guide.selectedProgrammes();
  // A night slot holds programmes of the next calendar day: each recurrence day stands for the
  // night that starts on it, so the range keeps the clicked programme's own day.
  int dayShift = 0;
  if (core_.guide.selectedDate) {
    // For a chosen day of 10 March and a start at 01:00 on the 11th, the shift becomes 1, and the
    // recurrence a week later is booked on the 18th and not the 17th. The start includes the
    // margin: a programme at 00:05 with 10 minutes before starts at 23:55 on the 10th, and the
    // shift stays 0.
    const std::string startIso = vt::local::isoDate(details->start);
    while (dayShift < 2 && vt::local::isoDate(vt::local::addDays(core_.guide.selectedDate->date,
                                                                 dayShift)) < startIso)
      ++dayShift;
  }
  for (int k : selectedReccurencesIndex) {
    // Positions outside the list are passed over, as when no day is chosen and the list is empty.
    if (k < 0 || k >= static_cast<int>(recurrences.size())) continue;
    const Recurrence& r = recurrences[static_cast<std::size_t>(k)];
    if (typeEnregistrement == "programme") {
      for (std::size_t j = 0; j < chosen.size(); ++j) {
        RecordingTask t;
        t.channel_id = details->channelId;
        t.diffusion_id = chosen[j].diffusion_id;
        t.start = chosen[j].start;
        t.end = chosen[j].end;
        t.occurrence = r.dateFormatted + " (" + chosen[j].startTime + ")";
        // Only the outer edges of the run get a margin, converted to seconds; a single programme
        // gets both. Between two programmes of the run it would overlap the neighbour.
        t.marge_before = j == 0 ? std::int64_t{margeBefore} * 60 : 0;
        t.marge_after = j + 1 == chosen.size() ? std::int64_t{margeAfter} * 60 : 0;
        enregistrementsToDo.push_back(std::move(t));
      }
    } else {
      const vt::Instant day = vt::local::addDays(r.date, dayShift);
      const std::string startIso = vt::local::isoDate(day);
      // A start time later in the day than the end time means that the range passes midnight, so
      // 23:55 to 00:35 ends on the following date.
      const std::string endIso = details->startTime > details->endTime
                                     ? vt::local::isoDate(vt::local::addDays(day, 1))
                                     : startIso;
      // The times are rebuilt from date and clock time for each day, not by adding multiples of 24
      // hours, so the clock time stays the same across a change of season. They already include
      // the margins, which is why the task's margin fields stay unset.
      auto start = parisSeconds(startIso, details->startTime);
      auto end = parisSeconds(endIso, details->endTime);
      if (!start || !end) continue;
      RecordingTask t;
      t.channel_id = details->channelId;
      t.diffusion_id = "";
      t.start = *start;
      t.end = *end;
      t.occurrence = vt::newIntlDateTimeFormat(vt::toInstant(*start), vt::Format::kLongDate) +
                     " (" + vt::newIntlDateTimeFormat(vt::toInstant(*start), vt::Format::kTime) +
                     ")";
      enregistrementsToDo.push_back(std::move(t));
    }
  }
}

// Adds the chosen programmes as group 0 and then the ticked broadcasts, whose diffusion ids come
// from the guide. The selection and the channel id are copied first because the guide requests
// below suspend the coroutine and the page may change meanwhile. False means that a guide window
// could not be had.
Task<bool> Plan::buildRecurringProgrammePlan() {
  const auto chosen = core_.guide.selectedProgrammes();
  const Channel* channel = core_.channels.selectedChannel();
  const Json channelId = channel ? channel->id : Json();
  const std::size_t t = chosen.size();
  const std::int64_t before = std::int64_t{margeBefore} * 60;
  const std::int64_t after = std::int64_t{margeAfter} * 60;
  Dialogs& dialogs = core_.dialogs;

  // Group 0: the chosen programmes themselves.
  for (std::size_t j = 0; j < t; ++j) {
    RecordingTask task;
    task.group_id = 0;
    task.marge_before = j == 0 ? before : 0;
    task.marge_after = j + 1 == t ? after : 0;
    task.channel_id = channelId;
    task.diffusion_id = chosen[j].diffusion_id;
    task.start = chosen[j].start;
    task.end = chosen[j].end;
    task.occurrence = occurrenceOf(chosen[j].start, chosen[j].startTime);
    enregistrementsToDo.push_back(std::move(task));
  }

  dialogs.showSpinner("Recherche des occurrences OQEE…");

  // The six-hour windows that hold the ticked broadcasts, each loaded once.
  std::vector<std::int64_t> windows;
  // Links the start time of a ticked broadcast to its group; a guide entry is later recognised by
  // having exactly this start.
  std::map<std::int64_t, int> groupOfStart;
  int group = 0;
  std::optional<std::string> previousDay;
  for (const auto& [label, day] : core_.search.similarPrograms) {
    for (const auto& b : day.horaires) {
      if (!b.selected) continue;
      auto midnight = vt::newDate(b.date);
      if (!midnight.ok()) continue;
      const auto slots = vt::tranchesHoraires(core_.now(), midnight.value(), true);
      // Both ends of a slot count as inside it, so the slots are tried from last to first: a
      // broadcast at the border of two slots goes to the one that begins there.
      for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        auto [from, to] = vt::splitSlotLabel(it->time);
        if (from.size() != 5 || to.size() != 5) continue;
        // A slot that passes midnight gets an end hour above 24 so that the text comparison below
        // works: an end of 02:00 becomes 26:00, which sorts after a start at 23:30.
        if (from > to) to = std::to_string(std::stoi(to.substr(0, 2)) + 24) + to.substr(2);
        if (from > b.startTimeFormatted || to < b.startTimeFormatted) continue;
        // Consecutive broadcasts of the same date share a group. The first one differs from the
        // empty previous day, so numbering starts at 1 and leaves 0 to the chosen programmes.
        if (b.date != previousDay) ++group;
        previousDay = b.date;
        if (auto window = parisSeconds(b.date, from);
            window && std::find(windows.begin(), windows.end(), *window) == windows.end())
          windows.push_back(*window);
        groupOfStart[b.start] = group;
        break;
      }
    }
  }

  std::vector<Json> taken;
  std::optional<int> previousGroup;
  std::size_t count = 0;
  for (std::int64_t window : windows) {
    Programmes entries = co_await core_.guide.getEPG(std::to_string(window));
    if (!entries) {
      // The guide showed its error: stop here, keep what was built, no quota dialog.
      dialogs.hideSpinner();
      co_return false;
    }
    for (const auto& entry : *entries) {
      auto wanted = groupOfStart.find(entry.start);
      if (wanted == groupOfStart.end()) continue;
      const int g = wanted->second;
      // A change of group marks the first programme of a run, which gets the margin before, and
      // restarts the count that finds the last.
      const bool newGroup = g != previousGroup;
      if (newGroup) count = 0;
      // A programme may come back in more than one window; its diffusion id lets it be booked
      // once.
      if (std::find(taken.begin(), taken.end(), entry.diffusion_id) == taken.end()) {
        taken.push_back(entry.diffusion_id);
        ++count;
        RecordingTask task;
        task.group_id = g;
        task.marge_before = newGroup ? before : 0;
        // The margin after goes to the entry that brings the group to as many programmes as were
        // chosen. With two chosen and margins of 5 and 10 minutes, the first gets 300 seconds
        // before and the second 600 after.
        task.marge_after = count == t ? after : 0;
        task.channel_id = channelId;
        task.diffusion_id = entry.diffusion_id;
        task.start = entry.start;
        task.end = entry.end;
        task.occurrence = occurrenceOf(entry.start, entry.startTime);
        enregistrementsToDo.push_back(std::move(task));
      }
      previousGroup = g;
    }
  }
  dialogs.hideSpinner();
  co_return true;
}

// ---- Watcher -------------------------------------------------------------------------------

bool Plan::watch() {
  // Returns true when the selection or the type has changed since the last call.
  bool changed = false;
  // selectedProgrammes: the chosen day is the first recurrence day.
  std::vector<Json> chosen;
  for (const auto& p : core_.guide.selectedProgrammes()) chosen.push_back(p.diffusion_id);
  if (chosen != seenSelectedProgrammes_) {
    seenSelectedProgrammes_ = chosen;
    changed = true;
    // Without programmes the recurrence days are dropped. A new selection starts with day 0, but
    // days already ticked survive when programmes are merely added or removed.
    if (chosen.empty())
      selectedReccurencesIndex.clear();
    else if (selectedReccurencesIndex.empty())
      selectedReccurencesIndex = {0};
  }

  if (typeEnregistrement != seenType_) {
    seenType_ = typeEnregistrement;
    changed = true;
    // A time recording can be made from a free range, with no programme chosen to set day 0, so it
    // is set here as well; without it buildTimePlan would have no day to build for.
    if (typeEnregistrement == "horaire" && selectedReccurencesIndex.empty())
      selectedReccurencesIndex = {0};
    if (typeEnregistrement == "programme") core_.search.searchSame();
  }
  return changed;
}

}  // namespace velmo::core
