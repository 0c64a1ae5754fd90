// The recording plan's derived values, the building of the one-off and time-range task lists,
// the quota confirmation, and the execution of a plan on the operator's recorder.
#include <algorithm>
#include <cmath>
#include <map>

#include "app_impl.h"
#include "velmo/time/duration.h"
#include "velmo/time/formats.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {

constexpr const char* kCreateUnanswered =
    "La création des enregistrements a été interrompue : Free TV (OQEE) ne répond pas.";
constexpr const char* kCreateUnreadable =
    "La création des enregistrements a été interrompue : la réponse de Free TV (OQEE) est "
    "illisible.";

// "HH:MM" -> hours and minutes, when it has that shape.
std::optional<std::pair<int, int>> clockTime(std::string_view text) {
  // Tests the shape, not the range. "21:05" gives 2 * 10 + 1 = 21 and 0 * 10 + 5 = 5, while
  // "24:00" also passes, as 24 and 0.
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return std::pair{(text[0] - '0') * 10 + (text[1] - '0'), (text[3] - '0') * 10 + (text[4] - '0')};
}

// Paris wall-clock "YYYY-MM-DDTHH:MM:00" -> seconds.
std::optional<std::int64_t> parisSeconds(const std::string& isoDate, const std::string& hhmm) {
  auto at = vt::newDate(isoDate + "T" + hhmm + ":00");
  // A date that cannot be read becomes an empty result, which lets the callers skip that one
  // entry.
  if (!at.ok()) return std::nullopt;
  return vt::toTimestamp(at.value());
}

}  // namespace

// Works out the span to record from the chosen programmes or, failing those, from the free time
// range; with neither there is no result. The margins are added only for programmes, since a free
// range is recorded as typed.
std::optional<Details> App::Impl::enregistrementDetails() const {
  const auto chosen = selectedProgrammes();
  vt::Instant start = 0, end = 0;
  if (!chosen.empty()) {
    // Programme times are in seconds and instants in milliseconds, so a margin in minutes is
    // multiplied by 60000. A 21:00 start with 5 minutes before gives 20:55. The first and last
    // entries are taken as the ends of the span.
    start = vt::toInstant(chosen.front().start) - std::int64_t{state.margeBefore} * 60000;
    end = vt::toInstant(chosen.back().end) + std::int64_t{state.margeAfter} * 60000;
  } else if (validSelectedFreeTime() && state.selectedDate) {
    auto midnight = vt::newDate(state.selectedDate->iso);
    auto from = clockTime(state.selectedFreeTime.start);
    auto to = clockTime(state.selectedFreeTime.end);
    if (!midnight.ok() || !from || !to) return std::nullopt;
    start = vt::local::setHours(midnight.value(), from->first, from->second);
    end = vt::local::setHours(midnight.value(), to->first, to->second);
    // Both texts have passed clockTime(), so comparing them as text compares the times. "23:30" to
    // "01:15" ends the next day; equal times stay on the same day and give a duration of 0.
    if (state.selectedFreeTime.end < state.selectedFreeTime.start) end = vt::local::addDays(end, 1);
  } else {
    return std::nullopt;
  }
  Details d;
  if (const Channel* channel = selectedChannel()) {
    d.channelId = channel->id;
    d.channelName = channel->name;
  }
  d.start = start;
  d.end = end;
  d.startTime = vt::newIntlDateTimeFormat(start, vt::Format::kTime);
  d.endTime = vt::newIntlDateTimeFormat(end, vt::Format::kTime);
  d.startDate = vt::newIntlDateTimeFormat(start, vt::Format::kLongDate);
  // Milliseconds to seconds, the unit that secondsToReadableFormat() and
  // totalMinutesSelectedProgrammes() work with.
  d.duration = static_cast<double>(end - start) / 1000.0;
  d.durationFormatted = vt::secondsToReadableFormat(d.duration);
  return d;
}

double App::Impl::totalMinutesSelectedProgrammes() const {
  if (state.typeEnregistrement == "programme") return 0;
  const auto chosen = selectedProgrammes();
  // Counts from the first start to the last end, gaps included. 21:00 to 22:30 with margins of 5
  // and 10 gives 5400 / 60 + 5 + 10 = 105 minutes.
  if (!chosen.empty())
    return static_cast<double>(chosen.back().end - chosen.front().start) / 60.0 +
           state.margeBefore + state.margeAfter;
  if (isFreeTime()) {
    auto details = enregistrementDetails();
    return details ? details->duration / 60.0 : 0;
  }
  return 0;
}

std::vector<Recurrence> App::Impl::possibleRecurrences() const {
  std::vector<Recurrence> out;
  if (!state.selectedDate) return out;
  vt::Instant at = state.selectedDate->date;
  // The chosen day comes first and 28 days follow, so the list has 29 entries and position k is k
  // days later. selectedReccurencesIndex relies on these positions. The size limit keeps the loop
  // finite if the date stops advancing.
  const vt::Instant endMark = vt::local::addDays(at, 28);
  out.push_back({at, vt::newIntlDateTimeFormat(at, vt::Format::kLongDate)});
  while (at < endMark && out.size() < 64) {
    at = vt::local::addDays(at, 1);
    out.push_back({at, vt::newIntlDateTimeFormat(at, vt::Format::kLongDate)});
  }
  return out;
}

std::string App::Impl::totalToDo() const {
  // Task times and margins are both in seconds here, and an unset margin counts as 0.
  double total = 0;
  for (const auto& t : state.enregistrementsToDo)
    total += static_cast<double>(t.end - t.start + t.marge_before.value_or(0) +
                                 t.marge_after.value_or(0));
  return vt::secondsToReadableFormat(total);
}

bool App::Impl::enregistrementsAllDone() const {
  // A task is settled once it is done or has an error, so a plan with failures also counts as
  // finished, and so does an empty one.
  return std::none_of(state.enregistrementsToDo.begin(), state.enregistrementsToDo.end(),
                      [](const RecordingTask& t) { return !t.done && t.error.empty(); });
}

std::string App::Impl::endAvailabilityProgram() const {
  vt::Instant at = state.endAvailabilityProgramFromGuide ? *state.endAvailabilityProgramFromGuide
                                                         : vt::local::addDays(now(), 11);
  return vt::newIntlDateTimeFormat(at, vt::Format::kLongDateTime);
}

std::vector<NotificationDate> App::Impl::possibleNotificationDates() const {
  std::vector<NotificationDate> out;
  if (state.enregistrementsToDo.empty()) return out;
  // Starts on the day after the last task ends and walks back, offering at most four dates, latest
  // first. If the last task ends on the 10th and today is the 8th, the result is the 11th, 10th
  // and 9th.
  vt::Instant d = vt::local::addDays(vt::toInstant(state.enregistrementsToDo.back().end), 1);
  const std::string today = vt::dateToYYYYMMDD(now());
  for (int i = 0; i < 4; ++i) {
    std::string iso = vt::dateToYYYYMMDD(d);
    // The year-first texts sort like dates, so this stops at today: only later days are offered.
    if (iso <= today) break;
    out.push_back({iso, vt::newIntlDateTimeFormat(d, vt::Format::kLongDate)});
    d = vt::local::addDays(d, -1);
  }
  return out;
}

std::string App::Impl::selectedNotificationDateFormatted() const {
  if (state.selectedNotificationDate.empty()) return "";
  auto at = vt::newDate(state.selectedNotificationDate);
  return at.ok() ? vt::newIntlDateTimeFormat(at.value(), vt::Format::kLongDate) : "";
}

// ---- Building the plan ---------------------------------------------------------------------

Detached App::Impl::beforeProgrammer() {
  state.enregistrementsToDo.clear();
  // A programmer() still running compares this number before it writes its outcomes, so it can no
  // longer overwrite the new plan.
  ++planGeneration_;
  if (state.showTypeEnregistrement && state.typeEnregistrement != "horaire") {
    bool built = co_await buildRecurringProgrammePlan();
    // The guide has shown its error and the spinner is already off, so the quota step is skipped.
    if (!built) co_return;
  } else {
    buildTimePlan();
  }
  state.modals.spinner.show = true;
  bool read = co_await getQuota();
  state.modals.spinner.show = false;
  // Opened only when getQuota() succeeded; otherwise it has shown its own error and the built
  // tasks stay in the state.
  if (read) state.modals.quota.show = true;
}

void App::Impl::buildTimePlan() {
  const auto details = enregistrementDetails();
  const auto recurrences = possibleRecurrences();
  if (!details) return;
  const auto chosen = selectedProgrammes();
  for (int k : state.selectedReccurencesIndex) {
    // Positions outside the current recurrence list are skipped, and the other ticked days still
    // get their tasks.
    if (k < 0 || k >= static_cast<int>(recurrences.size())) continue;
    const Recurrence& r = recurrences[static_cast<std::size_t>(k)];
    if (state.typeEnregistrement == "programme") {
      for (std::size_t j = 0; j < chosen.size(); ++j) {
        RecordingTask t;
        t.channel_id = details->channelId;
        t.diffusion_id = chosen[j].diffusion_id;
        t.start = chosen[j].start;
        t.end = chosen[j].end;
        t.occurrence = r.dateFormatted + " (" + chosen[j].startTime + ")";
        // Margins go only on the outer edges, in seconds. Three programmes with 5 and 10 minutes
        // get 300 and 0, 0 and 0, 0 and 600; a single programme gets both.
        t.marge_before = j == 0 ? std::int64_t{state.margeBefore} * 60 : 0;
        t.marge_after = j + 1 == chosen.size() ? std::int64_t{state.margeAfter} * 60 : 0;
        state.enregistrementsToDo.push_back(std::move(t));
      }
    } else {
      const std::string startIso = vt::local::isoDate(r.date);
      // A start later than the end means that the range crosses midnight: 23:30 to 01:15 on the
      // 10th ends on the 11th.
      const std::string endIso = details->startTime > details->endTime
                                     ? vt::local::isoDate(vt::local::addDays(r.date, 1))
                                     : startIso;
      // Each day is rebuilt from its date and wall-clock time instead of adding 24 hours, so a
      // recording keeps its hour across a clock change. Any programme margins are already inside
      // these times, so none are set on the task.
      auto start = parisSeconds(startIso, details->startTime);
      auto end = parisSeconds(endIso, details->endTime);
      if (!start || !end) continue;
      RecordingTask t;
      t.channel_id = details->channelId;
      t.diffusion_id = "";
      t.start = *start;
      t.end = *end;
      t.occurrence = r.dateFormatted + " (" +
                     vt::newIntlDateTimeFormat(vt::toInstant(*start), vt::Format::kTime) + ")";
      state.enregistrementsToDo.push_back(std::move(t));
    }
  }
}

// Builds the plan in three steps: the chosen programmes, then the guide windows that hold the
// ticked broadcasts, then one task for each matching guide entry. The last step waits for the
// network, and a failed window ends the method with false while the tasks added so far stay in the
// state.
Task<bool> App::Impl::buildRecurringProgrammePlan() {
  const auto chosen = selectedProgrammes();
  const Channel* channel = selectedChannel();
  const Json channelId = channel ? channel->id : Json();
  const std::size_t t = chosen.size();
  const std::int64_t before = std::int64_t{state.margeBefore} * 60;
  const std::int64_t after = std::int64_t{state.margeAfter} * 60;
  auto occurrence = [](std::int64_t start, const std::string& startTime) {
    return vt::newIntlDateTimeFormat(vt::toInstant(start), vt::Format::kLongDate) + " (" +
           startTime + ")";
  };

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
    task.occurrence = occurrence(chosen[j].start, chosen[j].startTime);
    state.enregistrementsToDo.push_back(std::move(task));
  }

  state.modals.spinner.message = "Recherche des occurrences OQEE…";
  state.modals.spinner.show = true;

  // The six-hour windows that hold the ticked broadcasts, each loaded once.
  std::vector<std::int64_t> windows;
  // Links the start of each ticked broadcast to its group, so that guide entries can be matched
  // later by start time alone.
  std::map<std::int64_t, int> groupOfStart;
  int group = 0;
  std::optional<std::string> previousDay;
  for (const auto& [label, day] : state.similarPrograms) {
    for (const auto& b : day.horaires) {
      if (!b.selected) continue;
      auto midnight = vt::newDate(b.date);
      if (!midnight.ok()) continue;
      const auto slots = vt::tranchesHoraires(now(), midnight.value(), true);
      // Both bounds below are inclusive, so a broadcast that starts on the border of two slots
      // fits both. Going from the end of the list gives it to the slot listed later.
      for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        auto [from, to] = vt::splitSlotLabel(it->time);
        if (from.size() != 5 || to.size() != 5) continue;
        // A slot that crosses midnight gets an end above 24 so that text comparison still works:
        // 21:00 to 03:00 becomes "21:00" to "27:00", and 22:30 falls inside.
        if (from > to) to = std::to_string(std::stoi(to.substr(0, 2)) + 24) + to.substr(2);
        if (from > b.startTimeFormatted || to < b.startTimeFormatted) continue;
        // A group is a run of ticked broadcasts with the same date: two on Monday and one on
        // Tuesday get 1, 1 and 2. The empty optional differs from any date, so the first one opens
        // group 1.
        if (b.date != previousDay) ++group;
        previousDay = b.date;
        // Two broadcasts in the same slot of the same day share one window and so one request, but
        // both are entered in groupOfStart.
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
    Programmes entries = co_await getEPG(std::to_string(window));
    if (!entries) {
      // The guide showed its error: stop here, keep what was built, no quota dialog.
      state.modals.spinner.message.clear();
      state.modals.spinner.show = false;
      co_return false;
    }
    for (const auto& entry : *entries) {
      auto wanted = groupOfStart.find(entry.start);
      // A window also returns broadcasts that were not ticked; only a known start time leads to a
      // task.
      if (wanted == groupOfStart.end()) continue;
      const int g = wanted->second;
      const bool newGroup = g != previousGroup;
      if (newGroup) count = 0;
      // The same broadcast can come back in more than one window; remembering its id prevents a
      // second task for it.
      if (std::find(taken.begin(), taken.end(), entry.diffusion_id) == taken.end()) {
        taken.push_back(entry.diffusion_id);
        ++count;
        RecordingTask task;
        task.group_id = g;
        // The first entry of a group carries the margin before, and the one that brings the count
        // to t carries the margin after. With two chosen programmes and margins of 5 and 10
        // minutes, a group gets 300 and 0, then 0 and 600.
        task.marge_before = newGroup ? before : 0;
        task.marge_after = count == t ? after : 0;
        task.channel_id = channelId;
        task.diffusion_id = entry.diffusion_id;
        task.start = entry.start;
        task.end = entry.end;
        task.occurrence = occurrence(entry.start, entry.startTime);
        state.enregistrementsToDo.push_back(std::move(task));
      }
      previousGroup = g;
    }
  }
  state.modals.spinner.message.clear();
  state.modals.spinner.show = false;
  co_return true;
}

// ---- Execution -----------------------------------------------------------------------------

Detached App::Impl::programmer() {
  state.loading.programmer = true;
  scrollTo("enregistrements_todo");
  // A reset during the execution does not stop it; the outcomes then go to this copy only.
  std::vector<RecordingTask> tasks = state.enregistrementsToDo;
  // The number is noted before the first wait; publish() writes to the state only while it is
  // unchanged, so outcomes of an abandoned plan do not land on a newer one.
  const std::uint64_t generation = planGeneration_;
  auto publish = [&] {
    if (generation == planGeneration_) state.enregistrementsToDo = tasks;
  };
  auto failRemaining = [&](const std::string& text) {
    // Used when going on is pointless: the tasks already done keep their state and the others
    // receive the reason.
    for (auto& t : tasks)
      if (!t.done) t.error = text;
    publish();
  };
  const Json* profile = selectedProfile();
  const Json profileId = profile ? idOf(*profile) : Json();

  // Asked once for the whole plan, since each creation request needs the value. Without it no
  // request is sent and all the tasks are marked as failed.
  std::optional<Json> rights = co_await getRightsProxad();
  if (!rights) {
    failRemaining(std::string(oqee::kRightsError));
    co_return;
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // Waits a second and a half before each request, the first included, so the creations reach
    // the operator spaced out: ten tasks take at least 15 seconds.
    co_await delay(1500);
    oqee::RecordTask task{tasks[i].channel_id,
                          tasks[i].diffusion_id,
                          tasks[i].start,
                          tasks[i].end,
                          tasks[i].marge_before.value_or(0),
                          tasks[i].marge_after.value_or(0)};
    HttpRequest request = oqee::createRecordRequest(settings.operatorApiBase, task, *rights,
                                                    profileId, state.oqee.token);
    HttpResult result = co_await http(std::move(request));
    if (!result.delivered) {
      failRemaining(kCreateUnanswered);
      co_return;
    }
    auto answer = oqee::answerObject(result.body);
    oqee::CreateOutcome outcome = answer ? oqee::readCreateRecord(*answer) : oqee::CreateOutcome{};
    // An unreadable answer stops the run like a missing one. A readable refusal, by contrast,
    // marks only its own task below, and the loop goes on to the next.
    if (outcome.kind == oqee::CreateOutcome::Kind::kInvalid) {
      failRemaining(kCreateUnreadable);
      co_return;
    }
    if (outcome.kind == oqee::CreateOutcome::Kind::kDone)
      tasks[i].done = true;
    else
      tasks[i].error = outcome.error;
    // Published after each task, so the screen follows the progress and enregistrementsAllDone()
    // turns true with the last outcome.
    publish();
  }
}

}  // namespace velmo::core
