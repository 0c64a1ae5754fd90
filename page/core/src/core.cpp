/*
 * Carries each outside event through the view model. App forwards to Core, which wraps the event
 * in entry so that settle follows it: the watchers run until they are quiet, the snapshot is
 * marked stale and pending scrolls are sent. Reading the snapshot is what rewrites it, so several
 * events can share one rewrite. The same code holds the step-back logic, where clearing one level
 * of the selection also clears those that depend on it.
 */
#include "core.h"

#include <algorithm>
#include <cmath>

namespace velmo::core {
namespace {

// Watchers that keep changing each other's values would otherwise loop for ever.
constexpr int kMaxFlushPasses = 16;

}  // namespace

// ---- Feature -------------------------------------------------------------------------------

coro::Scheduler& Feature::scheduler() { return core_.runtime.scheduler(); }
Runtime& Feature::runtime() { return core_.runtime; }
Ports& Feature::ports() { return core_.runtime.ports(); }
const Settings& Feature::settings() const { return core_.settings; }

// The pointer leads into this Dialogs object, so writing through it shows or hides the dialog.
// Callers must handle null. A new dialog needs a line here, or openModal and closeModal cannot
// reach it.
bool* Dialogs::showFlag(std::string_view entry) {
  if (entry == "quota") return &quota.show;
  if (entry == "spinner") return &spinner.show;
  if (entry == "check_email") return &check_email.show;
  if (entry == "success_reminder") return &success_reminder.show;
  if (entry == "error") return &error.show;
  if (entry == "marges") return &marges.show;
  if (entry == "remove_records") return &remove_records.show;
  if (entry == "update") return &update.show;
  return nullptr;
}

// ---- Core ----------------------------------------------------------------------------------

Core::Core(Ports& ports, Settings s) : settings(std::move(s)), runtime(ports) {
  // Reads the member and not the parameter, which has already been moved from.
  runtime.setRequestTimeout(settings.requestTimeoutMs);
  describeSnapshot(snapshot_);
}

Core::~Core() = default;

void Core::entry(const std::function<void()>& body) {
  runtime.entry(body, [this] { settle(); });
}

void Core::settle() {
  // The flush comes first because watchers may still change state; the snapshot is marked and
  // scrolls are collected after that.
  flush();
  snapshotStale_ = true;
  for (const auto& ref : runtime.takeScrolls()) runtime.ports().scrollIntoView(ref);
}

const std::string& Core::snapshotJson() {
  updateSnapshot();
  return snapshot_.whole();
}

std::string Core::takeSnapshotChanges() {
  updateSnapshot();
  return snapshot_.takeChanges();
}

void Core::updateSnapshot() {
  if (!snapshotStale_) return;
  // Cleared before the refresh, so a refresh that throws is not repeated on each read. The next
  // settle marks the snapshot stale again.
  snapshotStale_ = false;
  try {
    snapshot_.refresh(*this);
  } catch (const std::exception& e) {
    // The slices written so far stay; the others keep their last text.
    runtime.reportFault("snapshot", e.what());
  } catch (...) {
    runtime.reportFault("snapshot", "exception of unknown type");
  }
}

void Core::flush() {
  for (int pass = 0; pass < kMaxFlushPasses; ++pass) {
    // In this order: a new window, then what the chosen programmes decide, then the later
    // broadcasts, then the reminder day that follows the plan.
    bool changed = guide.watch();
    // watch() stands on the left of || so that it runs in each pass. With `changed` first, an
    // earlier change would short-circuit the call and skip this watcher.
    changed = plan.watch() || changed;
    changed = search.watch() || changed;
    changed = reminders.watch() || changed;
    changed = series.watch() || changed;
    runtime.scheduler().drain();
    // Stops when no watcher reported a change and the drained scheduler has no work left. If the
    // pass limit is reached first, what remains waits for the next entry.
    if (!changed && runtime.scheduler().idle()) break;
  }
}

time::Instant Core::now() {
  double ms = runtime.ports().now();
  // Checked before the cast, because converting NaN or an out-of-range double to an integer is
  // undefined. Infinity gives 0 as well, not the upper limit.
  if (!std::isfinite(ms) || ms < 0) return 0;
  if (ms > 253402300799000.0) return 253402300799000;
  return static_cast<time::Instant>(ms);
}

void Core::start() {
  entry([&] {
    if (started_) return;
    started_ = true;
    session.start();
  });
}

void Core::command(std::string_view name, std::string_view argsJson) {
  entry([&] {
    Json args = Json::object();
    if (!argsJson.empty()) {
      auto parsed = js::parseJson(argsJson);
      // Empty text stands for no arguments, but broken JSON or a non-object such as [1] drops the
      // command. The return leaves only the lambda.
      if (!parsed || !parsed->is_object()) return;
      args = std::move(*parsed);
    }
    runCommand(name, args);
  });
}

void Core::httpCompleted(std::uint32_t id, int status, std::string_view body) {
  entry([&] { runtime.httpCompleted(id, status, body); });
}

void Core::httpFailed(std::uint32_t id, std::string_view reason) {
  entry([&] { runtime.httpFailed(id, reason); });
}

void Core::timerFired(std::uint32_t id) {
  entry([&] { runtime.timerFired(id); });
}

// Works on a copy of the names that grows on the way down: each block adds the levels below it,
// and later blocks test for them. The blocks must therefore stay in top-down order. Naming
// "selectedDate" clears the date, then the time, programmes, recording type and similar
// programmes, but keeps the channel and profile. Names added twice do no harm, since only presence
// is tested.
void Core::reset(const std::vector<std::string>& named) {
  std::vector<std::string> levels = named;
  auto has = [&](std::string_view level) {
    return std::find(levels.begin(), levels.end(), level) != levels.end();
  };
  auto add = [&](std::initializer_list<const char*> more) {
    for (const char* level : more) levels.emplace_back(level);
  };
  if (has("selectedProfile")) {
    session.selectedProfileIndex = -1;
    add({"selectedChannel"});
  }
  if (has("selectedChannel")) {
    channels.searchChannel.clear();
    channels.selectedChannelIndex = -1;
    add({"selectedDate"});
  }
  if (has("selectedDate")) {
    guide.selectedDate.reset();
    add({"selectedTime"});
  }
  if (has("selectedTime")) {
    guide.selectedTime.reset();
    guide.selectedFreeTime = {};
    add({"selectedProgrammes", "showTypeEnregistrement"});
  }
  if (has("selectedProgrammes")) guide.selectedProgrammesDiffusionId.clear();
  if (has("showTypeEnregistrement")) {
    plan.showTypeEnregistrement = false;
    add({"typeEnregistrement"});
  }
  if (has("typeEnregistrement")) {
    plan.typeEnregistrement.clear();
    add({"similarPrograms"});
  }
  if (has("similarPrograms")) {
    search.similarPrograms.clear();
    search.searchUnreachable = false;
  }

  // From here on nothing depends on the levels; this state is dropped on each reset, even with an
  // empty list.
  plan.selectedReccurencesIndex.clear();
  plan.clearTasks();
  execution.loadingProgrammer = false;
  recordings.selectedRecordsIndex.clear();
  recordings.showRecordings = false;
  series.showSeries = false;
  reminders.selectedNotificationDate.clear();
  dialogs.spinner.message.clear();
  search.endAvailabilityProgramFromGuide.reset();
}

// ---- App -----------------------------------------------------------------------------------

App::App(Ports& ports, Settings settings)
    : core_(std::make_unique<Core>(ports, std::move(settings))) {}
// Defined here, where Core is a complete type, because deleting it through the unique_ptr requires
// that.
App::~App() = default;
void App::start() { core_->start(); }
void App::command(std::string_view name, std::string_view argsJson) {
  core_->command(name, argsJson);
}
void App::httpCompleted(std::uint32_t id, int status, std::string_view body) {
  core_->httpCompleted(id, status, body);
}
void App::httpFailed(std::uint32_t id, std::string_view reason) { core_->httpFailed(id, reason); }
void App::timerFired(std::uint32_t id) { core_->timerFired(id); }
// Const although it may rewrite the snapshot: constness covers the pointer, not the Core behind
// it.
const std::string& App::snapshotJson() const { return core_->snapshotJson(); }
std::string App::takeSnapshotChanges() { return core_->takeSnapshotChanges(); }
// Goes straight to the runtime without entry, so collecting faults neither runs the watchers nor
// marks the snapshot stale.
std::string App::takeFaults() { return core_->runtime.takeFaults(); }

}  // namespace velmo::core
