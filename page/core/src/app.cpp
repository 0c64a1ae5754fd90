// Entry points, the flush that runs the watchers, derived values, reset and the view commands.
#include "velmo/core/app.h"

#include <algorithm>
#include <cmath>

#include "app_impl.h"
#include "velmo/operator/text.h"
#include "velmo/time/formats.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;
using oqee::integerAt;
using oqee::member;
using oqee::textAt;

namespace {

// Watchers that keep changing each other's values would otherwise loop for ever.
constexpr int kMaxFlushPasses = 16;

// In seconds, the unit of the selected unix time; instants elsewhere in this file are in
// milliseconds.
constexpr std::int64_t kSixHours = 6 * 3600;

// Division rounding towards minus infinity, where the built-in operator rounds towards zero.
// floorDiv(-1, 60000) starts from quotient 0 with remainder -1; the signs differ, so it becomes
// -1, while 59999 gives 0. The divisor must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Reads an integer argument and refuses one that does not fit an int before the cast, so
// 4294967296 gives nothing instead of wrapping to 0. Whether the index exists in its list is left
// to the caller.
std::optional<int> indexArg(const Json& args, std::string_view key) {
  auto v = integerAt(member(args, key));
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

// Strict on type: 1 or "true" is not taken for a boolean, and the caller gets nothing, just as for
// a missing key.
std::optional<bool> boolArg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace

// ---- App -----------------------------------------------------------------------------------

App::App(Ports& ports, Settings settings)
    : impl_(std::make_unique<Impl>(ports, std::move(settings))) {}
// Defined here because the owning pointer needs the complete Impl type to destroy it.
App::~App() = default;
void App::start() { impl_->start(); }
void App::command(std::string_view name, std::string_view argsJson) {
  impl_->command(name, argsJson);
}
void App::httpCompleted(std::uint32_t id, int status, std::string_view body) {
  impl_->httpCompleted(id, status, body);
}
void App::httpFailed(std::uint32_t id, std::string_view reason) { impl_->httpFailed(id, reason); }
void App::timerFired(std::uint32_t id) { impl_->timerFired(id); }
// Returns a reference to the string held by Impl. The end of the next event rebuilds it, so a
// caller that needs the text for longer must copy it.
const std::string& App::snapshotJson() const { return impl_->snapshotJson(); }

// ---- Impl: life and entry points -----------------------------------------------------------

App::Impl::Impl(Ports& ports, Settings s) : settings(std::move(s)), ports_(ports) {
  // Gives snapshotJson() something to return before start() has been called.
  rebuildSnapshot();
}

App::Impl::~Impl() {
  // Suspended coroutines hold pointers into this object: destroy them first.
  pendingHttp_.clear();
  pendingTimers_.clear();
  // The two maps above hold bare handles, so clearing them frees no coroutine; the scheduler does
  // that here. The destructor body runs before the members go, so whatever the coroutines refer to
  // in this object still exists at this point.
  scheduler_.destroyAll();
}

// Wraps each event. The body changes state or queues coroutines, then the outermost call settles
// the result. If a port calls back during an event, the inner call sees depth 2, runs its body and
// returns, and its queued work is picked up by the outer call.
template <class F>
void App::Impl::entry(F&& body) {
  ++depth_;
  try {
    body();
  } catch (...) {
    // A fault in one event must not take the page down; the state stays as far as it got.
  }
  // A port that calls back into the app from inside a call only queues work: the outermost
  // entry point settles it, so no coroutine is ever resumed from inside another.
  if (depth_ == 1) {
    // Reached even when the body threw, so a half-done event is still settled and shown. A throw
    // in here skips the steps after it: if flush() fails, the previous snapshot stays in place.
    try {
      settle();
    } catch (...) {
    }
  }
  // Lowered after settling, not before: a port called from settle() that comes back into the app
  // must still count as nested, or it would start a second settle inside the first.
  --depth_;
}

// The order matters: coroutines made ready by the event run first, the watchers then react to the
// state they left, and the snapshot records the outcome. Scrolling comes last because its target
// may appear only with the render of that new snapshot.
void App::Impl::settle() {
  scheduler_.drain();
  flush();
  rebuildSnapshot();
  // The list is taken out before the loop, so a request added by a port calling back cannot
  // disturb the iteration; it waits for the next settle. The clear() is there because a moved-from
  // vector has no guaranteed content.
  auto scrolls = std::move(pendingScrolls_);
  pendingScrolls_.clear();
  for (const auto& ref : scrolls) ports_.scrollIntoView(ref);
}

void App::Impl::start() {
  entry([&] {
    // A second start() does nothing here, which keeps the start-up loads from running twice.
    if (started_) return;
    started_ = true;
    // 1. Development aid.
    if (!settings.devServerPrefix.empty() &&
        ports_.pageAddress().rfind(settings.devServerPrefix, 0) == 0)
      ports_.publishCurrentApp();
    // 2. Both loads together (they start at the drain that ends this event).
    startupProfiles();
    startupChannels();
    // 3. Without waiting for them.
    state.email = ports_.storageGet("velmo_email").value_or("");
    state.code = ports_.storageGet("velmo_code").value_or("");
    // 4. Only inside the desktop host.
    if (ports_.insideHost()) updateCheck();
  });
}

void App::Impl::command(std::string_view name, std::string_view argsJson) {
  entry([&] {
    Json args = Json::object();
    if (!argsJson.empty()) {
      // Arguments must be a JSON object. Text that does not parse, or parses to something else
      // such as [1], drops the command, while an empty string counts as an object without members.
      auto parsed = oqee::parseJson(argsJson);
      if (!parsed || !parsed->is_object()) return;
      args = std::move(*parsed);
    }
    runCommand(name, args);
  });
}

// Hands an answer to the coroutine awaiting request `id`, once: a second answer for the same
// id, or one for a request nobody awaits, is dropped.
void App::Impl::deliverHttp(std::uint32_t id, const std::function<void(HttpResult&)>& fill) {
  entry([&] {
    auto it = pendingHttp_.find(id);
    if (it == pendingHttp_.end()) return;
    // Copied out and erased before use, so a repeated answer for this id finds no entry and stops
    // at the test above.
    PendingHttp pending = it->second;
    pendingHttp_.erase(it);
    // A null handle marks a request from sendAndForget(); its result pointer is null too, so
    // fill() must not be reached.
    if (!pending.handle) return;
    // The result sits in the awaiter of the suspended coroutine. It has to be filled before the
    // coroutine is resumed, as resuming moves it out and ends the awaiter's life. schedule()
    // queues the handle and the drain in settle() resumes it.
    fill(*pending.result);
    scheduler_.schedule(pending.handle);
  });
}

void App::Impl::httpCompleted(std::uint32_t id, int status, std::string_view body) {
  deliverHttp(id, [&](HttpResult& result) {
    // Means that an answer arrived, whatever its status: a 404 or 500 is delivered as well, and
    // the awaiting coroutine has to look at the status itself.
    result.delivered = true;
    result.status = status;
    result.body = std::string(body);
  });
}

void App::Impl::httpFailed(std::uint32_t id, std::string_view reason) {
  deliverHttp(id, [&](HttpResult& result) {
    // The status stays 0 and the body empty, so the reason is all the coroutine has to go on.
    result.delivered = false;
    result.failure = std::string(reason);
  });
}

void App::Impl::timerFired(std::uint32_t id) {
  entry([&] {
    // Same pattern as for requests: the entry is removed first, so a timer resumes its coroutine
    // once, and an unknown id is ignored.
    auto it = pendingTimers_.find(id);
    if (it == pendingTimers_.end()) return;
    auto handle = it->second;
    pendingTimers_.erase(it);
    scheduler_.schedule(handle);
  });
}

void App::Impl::HttpAwaiter::await_suspend(coro::coroutine_handle<> handle) {
  // Requests and timers draw from the same counter, so an id in one map does not appear in the
  // other at the same time.
  std::uint32_t id = impl_.nextId_++;
  // Registered before the port is called, so the answer finds its entry. The pointer to result_
  // stays good because the awaiter lives in the suspended coroutine until it is resumed.
  impl_.pendingHttp_[id] = PendingHttp{handle, &result_};
  impl_.ports_.httpRequest(id, request_);
}

void App::Impl::DelayAwaiter::await_suspend(coro::coroutine_handle<> handle) {
  std::uint32_t id = impl_.nextId_++;
  impl_.pendingTimers_[id] = handle;
  // Zero, negative, NaN and infinite delays all become 0. Even then the wait goes through the
  // port, so the coroutine continues in a later event and not on the spot.
  impl_.ports_.startTimer(id, ms_ > 0 && std::isfinite(ms_) ? ms_ : 0);
}

void App::Impl::sendAndForget(const HttpRequest& request) {
  std::uint32_t id = nextId_++;
  // An entry with a null handle and no result: the answer removes it and resumes nothing.
  pendingHttp_[id] = PendingHttp{};
  ports_.httpRequest(id, request);
}

// ---- Watchers ------------------------------------------------------------------------------

void App::Impl::flush() {
  // Each pass compares the watched values with what was last seen, stores the new value before
  // acting on it, and repeats, since one watcher's change can concern another. Choosing a time,
  // for instance, starts a guide load, whose programmes may later alter the selection.
  for (int pass = 0; pass < kMaxFlushPasses; ++pass) {
    bool changed = false;
    bool loadGuide = false;

    // selectedUnixTime: load its window, offer the neighbouring ones.
    const auto unixTime = selectedUnixTime();
    if (unixTime != seenUnixTime_) {
      seenUnixTime_ = unixTime;
      changed = true;
      if (unixTime) {
        loadGuide = true;
        // Six hours back by the local calendar. The earlier window is offered when a slot of the
        // chosen day begins with that time: with 18:00 selected, the search is for a slot starting
        // with 12:00. The comparison covers the time of day, not the date.
        const vt::Instant before = vt::local::addHours(vt::toInstant(*unixTime), -6);
        const std::string beforeTime = vt::newIntlDateTimeFormat(before, vt::Format::kTime);
        state.beforeSelectedUnixTime.reset();
        for (const auto& slot : selectedDateTranchesHoraires())
          if (slot.time.substr(0, 5) == beforeTime)
            state.beforeSelectedUnixTime = vt::toTimestamp(before);
        // The later window is a plain 21600 seconds on and needs no matching slot, so it is set
        // whenever a time is selected.
        state.afterSelectedUnixTime = *unixTime + kSixHours;
      } else {
        state.beforeSelectedUnixTime.reset();
        state.afterSelectedUnixTime.reset();
      }
    }

    // selectedChannel and selectedDate: reload (or empty) the list.
    const Channel* channel = selectedChannel();
    // A copy, not the pointer: the pointer leads into the channel list and would not outlive a
    // reload. Comparing values also notices that a reload has put a different channel at the same
    // index.
    std::optional<Channel> channelNow = channel ? std::optional<Channel>(*channel) : std::nullopt;
    if (channelNow != seenChannel_) {
      seenChannel_ = std::move(channelNow);
      changed = loadGuide = true;
    }
    if (state.selectedDate != seenDate_) {
      seenDate_ = state.selectedDate;
      changed = loadGuide = true;
    }
    // However many of the three changed, the list is loaded once, for the final choice.
    if (loadGuide) getProgrammes(unixTime, kPlaceReplace);

    // selectedProgrammes: the chosen day is the first recurrence day.
    std::vector<Json> chosen;
    // Collected in guide order, so the same programmes picked in another order do not count as a
    // change.
    for (const auto& p : selectedProgrammes()) chosen.push_back(p.diffusion_id);
    if (chosen != seenSelectedProgrammes_) {
      seenSelectedProgrammes_ = chosen;
      changed = true;
      // No programme means no recurrence day. With a first programme day 0 gets ticked, but days
      // already ticked survive when further programmes are added.
      if (chosen.empty())
        state.selectedReccurencesIndex.clear();
      else if (state.selectedReccurencesIndex.empty())
        state.selectedReccurencesIndex = {0};
    }

    // typeEnregistrement.
    if (state.typeEnregistrement != seenType_) {
      seenType_ = state.typeEnregistrement;
      changed = true;
      // Recording by time slot needs at least day 0, and there may be no programme selection to
      // have ticked it.
      if (state.typeEnregistrement == "horaire" && state.selectedReccurencesIndex.empty())
        state.selectedReccurencesIndex = {0};
      if (state.typeEnregistrement == "programme") searchSame();
    }

    // similarPrograms (deep): a day is ticked exactly when all of its broadcasts are.
    for (auto& [label, group] : state.similarPrograms) {
      // all_of is true for an empty list, so a day without broadcasts counts as ticked. The box is
      // recomputed in each pass and does not set `changed`, so it causes no further pass.
      bool all = std::all_of(group.horaires.begin(), group.horaires.end(),
                             [](const SimilarBroadcast& b) { return b.selected; });
      group.selected = all;
    }

    // possibleNotificationDates: preselect the day of the last recording's end.
    std::vector<std::string> notificationDates;
    for (const auto& d : possibleNotificationDates()) notificationDates.push_back(d.dateYYYYMMDD);
    if (notificationDates != seenNotificationDates_) {
      seenNotificationDates_ = notificationDates;
      changed = true;
      // Index 1 is the second possible date. With fewer than two, the current choice is kept. As
      // this runs only when the list changes, a date the user picks afterwards is not overwritten.
      if (notificationDates.size() > 1) state.selectedNotificationDate = notificationDates[1];
    }

    // Runs the coroutines that the watchers just started, up to their next wait. They may alter
    // state, so the loop ends early only after a pass that saw no change and left nothing queued.
    scheduler_.drain();
    if (!changed && scheduler_.idle()) break;
  }
}

// ---- Derived values ------------------------------------------------------------------------

time::Instant App::Impl::now() const {
  double ms = ports_.now();
  // The clock value is brought into range before the cast, because converting a NaN or a double
  // too large for the integer type is undefined behaviour. An unusable or negative reading becomes
  // 0, and a very large one is capped.
  if (!std::isfinite(ms) || ms < 0) return 0;
  if (ms > 253402300799000.0) return 253402300799000;
  return static_cast<time::Instant>(ms);
}

bool App::Impl::modalOpen() const {
  // Lists the modals by hand: one added to State must be added here, and to modalNamed in
  // runCommand() if commands are to reach it.
  const auto& m = state.modals;
  return m.quota.show || m.spinner.show || m.check_email.show || m.success_reminder.show ||
         m.error.show || m.marges.show || m.remove_records.show || m.update.show;
}

// Null when nothing is chosen (-1) or when the index lies past the end of the current list. The
// pointer leads into the state and must not be kept across a change of the profiles.
const Json* App::Impl::selectedProfile() const {
  int i = state.selectedProfileIndex;
  if (i < 0 || i >= static_cast<int>(state.oqee.profiles.size())) return nullptr;
  return &state.oqee.profiles[static_cast<std::size_t>(i)];
}

// The index counts in the full channel list, not in the filtered one, so typing in the search box
// does not shift the selection. The pointer is good until the channels change.
const Channel* App::Impl::selectedChannel() const {
  int i = state.selectedChannelIndex;
  if (i < 0 || i >= static_cast<int>(state.oqee.channels.size())) return nullptr;
  return &state.oqee.channels[static_cast<std::size_t>(i)];
}

std::vector<Channel> App::Impl::filteredChannels() const {
  return oqee::filterChannels(state.oqee.channels, state.searchChannel);
}

bool App::Impl::selectedDateEstHeureHiver() const {
  return vt::selectedDateEstHeureHiver(now(), state.selectedDate);
}

const std::vector<time::Day>& App::Impl::dates() const {
  const bool winter = selectedDateEstHeureHiver();
  // Recomputed when the season flag differs from the cached one. That replaces the vector, so a
  // reference returned earlier is then no longer valid.
  if (!dates_ || dates_->first != winter) dates_.emplace(winter, vt::dates(now(), winter));
  return dates_->second;
}

std::vector<time::TimeSlot> App::Impl::selectedDateTranchesHoraires() const {
  return vt::selectedDateTranchesHoraires(now(), state.selectedDate);
}

std::optional<std::int64_t> App::Impl::selectedUnixTime() const {
  return vt::selectedUnixTime(state.selectedDate, state.selectedTime
                                                      ? std::string_view(state.selectedTime->time)
                                                      : std::string_view());
}

bool App::Impl::selectedDateIsToday() const {
  return vt::selectedDateIsToday(now(), state.selectedDate);
}

bool App::Impl::isFreeTime() const {
  return state.selectedTime && vt::isFreeTime(state.selectedTime->time);
}

bool App::Impl::validSelectedFreeTime() const {
  return vt::validSelectedFreeTime(now(), state.selectedDate, state.selectedFreeTime);
}

// Returns the chosen programmes in guide order, not in the order of choosing. An id whose
// programme is not in the loaded list contributes nothing here, though it stays in the selection.
std::vector<Programme> App::Impl::selectedProgrammes() const {
  std::vector<Programme> out;
  const auto& ids = state.selectedProgrammesDiffusionId;
  for (const auto& p : state.oqee.programmes)
    if (std::find(ids.begin(), ids.end(), p.diffusion_id) != ids.end()) out.push_back(p);
  return out;
}

// First and last position of the chosen programmes in the loaded list: choices at 3, 4 and 5 give
// {3, 5}, a single one at 3 gives {3, 3}. Nothing comes back when none is chosen or none of them
// is loaded.
std::optional<std::pair<int, int>> App::Impl::rangeProgrammesIndex() const {
  std::optional<std::pair<int, int>> range;
  const auto& ids = state.selectedProgrammesDiffusionId;
  if (ids.empty()) return range;
  for (std::size_t n = 0; n < state.oqee.programmes.size(); ++n) {
    if (std::find(ids.begin(), ids.end(), state.oqee.programmes[n].diffusion_id) == ids.end())
      continue;
    int i = static_cast<int>(n);
    if (!range)
      range.emplace(i, i);
    else
      range->second = i;
  }
  return range;
}

std::vector<Programme> App::Impl::filteredProgrammes() const {
  std::vector<Programme> out;
  const auto range = rangeProgrammesIndex();
  const bool today = selectedDateIsToday();
  const vt::Instant at = now();
  const std::string todayShort = vt::newIntlDateTimeFormat(at, vt::Format::kShortDate);
  // Ends are compared by whole minutes: a programme ending at 20:30:00 is still listed at 20:30:45
  // and goes at 20:31:00.
  const std::int64_t nowMinute = floorDiv(at, 60000);
  const auto& list = state.oqee.programmes;
  for (std::size_t n = 0; n < list.size(); ++n) {
    const Programme& p = list[n];
    // Finished programmes are hidden only if today is selected and the programme itself is dated
    // today, so entries of another day in the same list pass this test.
    if (today && p.dateFormatted == todayShort && floorDiv(vt::toInstant(p.end), 60000) < nowMinute)
      continue;
    int i = static_cast<int>(n);
    // Once something is chosen, the list narrows to the chosen range plus one neighbour on each
    // side, which lets the choice grow without gaps. A range of {3, 5} shows 2 to 6; with a range
    // starting at 0 the lower bound is -1, harmless because the indices are signed.
    if (!range || (i >= range->first - 1 && i <= range->second + 1)) out.push_back(p);
  }
  return out;
}

bool App::Impl::showEarlierLoader() const {
  // An earlier window must exist. With a choice made, the loader shows only when the first loaded
  // programme is part of it, as only then would the neighbour to add lie before the list.
  if (!state.beforeSelectedUnixTime) return false;
  const auto& ids = state.selectedProgrammesDiffusionId;
  if (ids.empty()) return true;
  return !state.oqee.programmes.empty() &&
         std::find(ids.begin(), ids.end(), state.oqee.programmes.front().diffusion_id) != ids.end();
}

bool App::Impl::showLaterLoader() const {
  // The mirror image at the other end: the last loaded programme must be part of the choice.
  if (!state.afterSelectedUnixTime) return false;
  const auto& ids = state.selectedProgrammesDiffusionId;
  if (ids.empty()) return true;
  return !state.oqee.programmes.empty() &&
         std::find(ids.begin(), ids.end(), state.oqee.programmes.back().diffusion_id) != ids.end();
}

// ---- Operations ----------------------------------------------------------------------------

void App::Impl::reset(const std::vector<std::string>& named) {
  // A working copy that grows as levels pull in those depending on them. The tests below must stay
  // in this order, since an added level takes effect only if its test is still to come.
  // "selectedDate" thus also clears the time, programmes, recording type and similar programmes,
  // but leaves profile and channel alone.
  std::vector<std::string> levels = named;
  auto has = [&](std::string_view level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
  };
  auto add = [&](std::initializer_list<const char*> more) {
    for (const char* level : more) levels.emplace_back(level);
  };
  if (has("selectedProfile")) {
    state.selectedProfileIndex = -1;
    add({"selectedChannel"});
  }
  if (has("selectedChannel")) {
    state.searchChannel.clear();
    state.selectedChannelIndex = -1;
    add({"selectedDate"});
  }
  if (has("selectedDate")) {
    state.selectedDate.reset();
    add({"selectedTime"});
  }
  if (has("selectedTime")) {
    state.selectedTime.reset();
    state.selectedFreeTime = {};
    add({"selectedProgrammes", "showTypeEnregistrement"});
  }
  if (has("selectedProgrammes")) state.selectedProgrammesDiffusionId.clear();
  if (has("showTypeEnregistrement")) {
    state.showTypeEnregistrement = false;
    add({"typeEnregistrement"});
  }
  if (has("typeEnregistrement")) {
    state.typeEnregistrement.clear();
    add({"similarPrograms"});
  }
  if (has("similarPrograms")) state.similarPrograms.clear();

  // From here on everything is cleared whatever levels were named, even with an empty list.
  state.selectedReccurencesIndex.clear();
  state.enregistrementsToDo.clear();
  // Tells an execution still running that its task list is no longer the one shown; the loading
  // flag is lowered along with it.
  ++planGeneration_;
  state.loading.programmer = false;
  state.selectedRecordsIndex.clear();
  state.showRecordings = false;
  state.selectedNotificationDate.clear();
  state.modals.spinner.message.clear();
  state.endAvailabilityProgramFromGuide.reset();
}

// Ids are kept in the order of choosing. A new one goes to the back, one at either end is removed
// alone, and one in the middle is removed with everything chosen after it. From A, B, C, D,
// picking A leaves B, C, D; picking B leaves A; picking D leaves A, B, C.
void App::Impl::selectProgramme(const Json& diffusionId) {
  auto& ids = state.selectedProgrammesDiffusionId;
  auto it = std::find(ids.begin(), ids.end(), diffusionId);
  if (it == ids.end()) {
    ids.push_back(diffusionId);
  } else if (it == ids.begin() || it == ids.end() - 1) {
    ids.erase(it);
  } else {
    ids.erase(it, ids.end());
  }
}

void App::Impl::showError(std::string message) {
  state.modals.error.message = std::move(message);
  state.modals.error.show = true;
}

void App::Impl::toggleSelectedRecord(int index) {
  auto& ticked = state.selectedRecordsIndex;
  auto it = std::find(ticked.begin(), ticked.end(), index);
  if (it == ticked.end())
    ticked.push_back(index);
  else
    ticked.erase(it);
}

// ---- Commands ------------------------------------------------------------------------------

void App::Impl::runCommand(std::string_view name, const Json& args) {
  // Commands set the choice itself; what follows from it, such as loading the guide, is left to
  // flush(). Missing or ill-typed arguments generally leave their value as it was, and an unknown
  // name matches no branch.
  auto& s = state;
  auto modalNamed = [&](std::string_view entry) -> bool* {
    if (entry == "quota") return &s.modals.quota.show;
    if (entry == "spinner") return &s.modals.spinner.show;
    if (entry == "check_email") return &s.modals.check_email.show;
    if (entry == "success_reminder") return &s.modals.success_reminder.show;
    if (entry == "error") return &s.modals.error.show;
    if (entry == "marges") return &s.modals.marges.show;
    if (entry == "remove_records") return &s.modals.remove_records.show;
    if (entry == "update") return &s.modals.update.show;
    return nullptr;
  };
  // Returns the minutes and the edit flag of one margin together. Both pointers are null for an
  // unknown `which`, so each caller tests the one it uses.
  auto marge = [&](const Json& a) -> std::pair<int*, bool*> {
    auto which = textAt(member(a, "which"));
    if (which == "before") return {&s.margeBefore, &s.editMargeBefore};
    if (which == "after") return {&s.margeAfter, &s.editMargeAfter};
    return {nullptr, nullptr};
  };

  if (name == "toggleMenu") {
    s.menuOpen = !s.menuOpen;
  } else if (name == "setMenuOpen") {
    if (auto open = boolArg(args, "open")) s.menuOpen = *open;
  } else if (name == "menuProgrammer") {
    reset({"selectedChannel"});
    s.menuOpen = false;
  } else if (name == "menuRecordings") {
    getOQEERecordsCommand();
    s.menuOpen = false;
  } else if (name == "reset") {
    // Entries that are not strings are skipped. Without a usable list reset() still runs and
    // clears its unconditional part.
    std::vector<std::string> levels;
    if (const Json* list = member(args, "levels"); list && list->is_array())
      for (const Json& level : *list)
        if (level.is_string()) levels.push_back(level.get<std::string>());
    reset(levels);
  } else if (name == "selectProfile") {
    auto i = indexArg(args, "index");
    if (i && *i >= 0 && *i < static_cast<int>(s.oqee.profiles.size())) s.selectedProfileIndex = *i;
  } else if (name == "getChannels") {
    getChannelsCommand(boolArg(args, "force").value_or(false));
  } else if (name == "setSearchChannel") {
    if (auto text = textAt(member(args, "text"))) s.searchChannel = *text;
  } else if (name == "selectChannel") {
    auto i = indexArg(args, "index");
    if (i && *i >= 0 && *i < static_cast<int>(s.oqee.channels.size())) s.selectedChannelIndex = *i;
  } else if (name == "selectDate") {
    auto iso = textAt(member(args, "iso"));
    // The list is fetched once for the loop, so setting selectedDate inside it cannot replace the
    // list being walked. An unknown date leaves the selection alone.
    for (const auto& day : dates())
      if (iso && day.iso == *iso) s.selectedDate = day;
  } else if (name == "selectTime") {
    auto time = textAt(member(args, "time"));
    if (!time) return;
    // The free slot is recognised by its label before the day's own slots are searched. Any other
    // label has to match one of those exactly, or nothing changes.
    if (*time == vt::kFreeSlotLabel) {
      s.selectedTime = vt::freeSlot();
    } else {
      for (const auto& slot : selectedDateTranchesHoraires())
        if (slot.time == *time) s.selectedTime = slot;
    }
  } else if (name == "setFreeTime") {
    // Either bound can be set alone, and the text is stored as given; validSelectedFreeTime()
    // judges the pair.
    if (auto start = textAt(member(args, "start"))) s.selectedFreeTime.start = *start;
    if (auto end = textAt(member(args, "end"))) s.selectedFreeTime.end = *end;
  } else if (name == "selectProgramme") {
    const Json* id = member(args, "diffusion_id");
    if (!id) return;
    // Only a loaded programme can be toggled. Returning at the first match matters: a second entry
    // with the same id would toggle the choice straight back.
    for (const auto& p : s.oqee.programmes)
      if (p.diffusion_id == *id) return selectProgramme(p.diffusion_id);
  } else if (name == "loadEarlier") {
    // The window comes from the state, not from the arguments, so the command does nothing unless
    // flush() has offered an earlier one.
    if (s.beforeSelectedUnixTime) getProgrammes(s.beforeSelectedUnixTime, kPlacePrepend);
  } else if (name == "loadLater") {
    if (s.afterSelectedUnixTime) getProgrammes(s.afterSelectedUnixTime, kPlaceAppend);
  } else if (name == "openMarges") {
    s.modals.marges.show = true;
  } else if (name == "showTypeEnregistrement") {
    s.showTypeEnregistrement = true;
  } else if (name == "setTypeEnregistrement") {
    auto type = textAt(member(args, "type"));
    if (type == "programme" || type == "horaire") s.typeEnregistrement = *type;
  } else if (name == "changeMarge") {
    auto [value, edit] = marge(args);
    auto delta = integerAt(member(args, "delta"));
    // Accepts steps of exactly 5 either way and keeps the margin within 0 to 60 minutes: 58 plus 5
    // stops at 60, and 3 minus 5 stops at 0.
    if (value && delta && (*delta == 5 || *delta == -5))
      *value = std::clamp(*value + static_cast<int>(*delta), 0, 60);
  } else if (name == "setMarge") {
    auto [value, edit] = marge(args);
    auto minutes = integerAt(member(args, "minutes"));
    // Clamped as a 64-bit value before narrowing, so 5000000000 becomes 60 and not whatever its
    // low bits spell.
    if (value && minutes) *value = static_cast<int>(std::clamp<std::int64_t>(*minutes, 0, 60));
  } else if (name == "editMarge") {
    auto [value, edit] = marge(args);
    if (auto flag = boolArg(args, "edit"); edit && flag) *edit = *flag;
  } else if (name == "toggleRecurrence") {
    auto i = indexArg(args, "index");
    // Day indices run from 0 to 28. Day 0 can be ticked here but not unticked; the others toggle.
    if (!i || *i < 0 || *i > 28) return;
    auto& ticked = s.selectedReccurencesIndex;
    auto it = std::find(ticked.begin(), ticked.end(), *i);
    if (it == ticked.end())
      ticked.push_back(*i);
    else if (*i != 0)
      ticked.erase(it);
  } else if (name == "setSimilarAll") {
    auto selected = boolArg(args, "selected");
    if (!selected) return;
    // A day's own box follows its broadcasts in the flush.
    for (auto& [label, group] : s.similarPrograms)
      for (auto& b : group.horaires) b.selected = *selected;
  } else if (name == "setSimilarDay" || name == "setSimilarProgram") {
    auto day = textAt(member(args, "day"));
    auto selected = boolArg(args, "selected");
    if (!day || !selected) return;
    for (auto& [label, group] : s.similarPrograms) {
      if (label != *day) continue;
      // The day form sets all broadcasts under the label, the programme form just the one at
      // `index` within that day. The day's own box is left to flush().
      if (name == "setSimilarDay") {
        for (auto& b : group.horaires) b.selected = *selected;
      } else if (auto i = indexArg(args, "index");
                 i && *i >= 0 && *i < static_cast<int>(group.horaires.size())) {
        group.horaires[static_cast<std::size_t>(*i)].selected = *selected;
      }
    }
  } else if (name == "setNotificationDate") {
    if (auto date = textAt(member(args, "date"))) s.selectedNotificationDate = *date;
  } else if (name == "setEmail") {
    if (auto email = textAt(member(args, "email"))) s.email = *email;
  } else if (name == "setCode") {
    auto code = textAt(member(args, "code"));
    if (!code) return;
    // Upper case, first four characters (not bytes).
    const std::string upper = oqee::toUpper(*code);
    std::string kept;
    int count = 0;
    // Walks the UTF-8 text one character at a time: bytes of the form 10xxxxxx continue the
    // current character, so É, two bytes long, counts once and is never cut in half. Upper-casing
    // comes first, so the four characters are counted in the converted text.
    for (std::size_t i = 0; i < upper.size() && count < 4; ++count) {
      std::size_t next = i + 1;
      while (next < upper.size() && (static_cast<unsigned char>(upper[next]) & 0xC0) == 0x80)
        ++next;
      kept += upper.substr(i, next - i);
      i = next;
    }
    s.code = kept;
  } else if (name == "getOQEERecords") {
    getOQEERecordsCommand();
  } else if (name == "toggleSelectedRecord") {
    if (auto i = indexArg(args, "index");
        i && *i >= 0 && *i < static_cast<int>(s.oqee.records.size()))
      toggleSelectedRecord(*i);
  } else if (name == "removeRecords") {
    s.modals.remove_records.show = false;
    removeRecords();
  } else if (name == "openModal") {
    auto entry = textAt(member(args, "name"));
    // Only these two modals can be opened by name, whereas closeModal accepts any name that
    // modalNamed knows.
    if (entry == "marges" || entry == "remove_records")
      if (bool* show = modalNamed(*entry)) *show = true;
  } else if (name == "closeModal") {
    if (auto entry = textAt(member(args, "name")))
      if (bool* show = modalNamed(*entry)) *show = false;
  } else if (name == "closeSuccessReminder") {
    // Starts over from the channel choice; the profile stays selected.
    reset({"selectedChannel"});
    s.modals.success_reminder.show = false;
  } else if (name == "validateCode") {
    s.modals.check_email.show = false;
    nextActionAfterCheckEmail();
  } else if (name == "notifyMe") {
    notifyMe();
  } else if (name == "confirmMarges") {
    // Changing the type here also makes the next flush() start the search for similar programmes,
    // unless the type was already "programme".
    s.typeEnregistrement = "programme";
    beforeProgrammer();
    s.modals.marges.show = false;
  } else if (name == "beforeProgrammer") {
    beforeProgrammer();
  } else if (name == "acceptQuota") {
    // Goes straight to programmer(), without passing through beforeProgrammer() again.
    s.modals.quota.show = false;
    programmer();
  }
}

}  // namespace velmo::core
