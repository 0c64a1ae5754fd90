/*
 * Switches a packaged systemd user timer on and off over the session bus and reads its state back
 * from the manager. Switching on follows a fixed order: write the drop-in with the time, reload so
 * the manager sees it, enable the unit, start it, then poll until a next run is known. A failure
 * after the drop-in is written runs the switch-off steps, so no half-made setup remains. Each
 * state() or set() opens its own Manager, and GLib's C objects are held in unique_ptr aliases that
 * release them.
 */
#include "services/renewal_scheduler_systemd.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace velmo::host {
namespace {

constexpr char kService[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// A manager busy reloading may take a while; a hung one must not hold the worker for ever.
constexpr int kCallTimeoutMs = 20000;

// unique_ptr calls its deleter for non-null pointers only, so these three need no null test of
// their own.
struct GObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantFree {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectFree>;
using Variant = std::unique_ptr<GVariant, VariantFree>;
using Error = std::unique_ptr<GError, ErrorFree>;

// The manager's own words, without GDBus's "GDBus.Error:name: " prefix.
std::string detailOf(GError* error) {
  if (!error) return {};
  // Stripping edits the message in place, and for error names GDBus has not registered that prefix
  // is where the name is kept. Take remoteNameOf() first.
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message ? error->message : "";
}

std::string remoteNameOf(GError* error) {
  // Local failures, such as a timeout, carry no D-Bus name and give an empty string, which matches
  // none of the names compared against.
  if (!error || !g_dbus_error_is_remote_error(error)) return {};
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// Holds one reference to the session bus connection. Test it with the bool conversion before any
// call: a failed connection has already put its sentence in `failure`.
class Manager {
 public:
  explicit Manager(std::string* failure) {
    GError* raw = nullptr;
    connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    Error error(raw);
    if (!connection_) {
      *failure =
          "Le gestionnaire de services de votre session (systemd) est injoignable : le "
          "renouvellement automatique ne peut pas être programmé (" +
          detailOf(error.get()) + ").";
    }
  }
  explicit operator bool() const { return connection_ != nullptr; }

  /// A call's answer; on failure nothing and `remote`/`detail` say what the other side said.
  Variant call(const char* path, const char* interface, const char* method, GVariant* args,
               const char* replyType, std::string* detail, std::string* remote = nullptr) {
    GError* raw = nullptr;
    // A floating `args` is consumed by the call, so callers do not release it. With a replyType,
    // an answer of another type counts as an error; that lets the callers unpack a non-null reply
    // without checking it again.
    Variant reply(g_dbus_connection_call_sync(connection_.get(), kService, path, interface, method,
                                              args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                              &raw));
    Error error(raw);
    if (!reply) {
      // The name is read before detailOf(), which strips the prefix it may have to be read from.
      if (remote) *remote = remoteNameOf(error.get());
      *detail = detailOf(error.get());
    }
    return reply;
  }

  Variant manager(const char* method, GVariant* args, const char* replyType, std::string* detail,
                  std::string* remote = nullptr) {
    return call(kManagerPath, kManager, method, args, replyType, detail, remote);
  }

  // Get answers with the value boxed in a variant; the box is opened and the caller owns the inner
  // value. Its type is not checked here, so callers test it before reading.
  Variant property(const std::string& path, const char* interface, const char* name,
                   std::string* detail) {
    Variant reply = call(path.c_str(), kProperties, "Get", g_variant_new("(ss)", interface, name),
                         "(v)", detail);
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    return Variant(inner);
  }

 private:
  Connection connection_;
};

GVariant* unitList() {
  // The -1 below means the list ends at the null entry. The result is floating and is taken over
  // by the "@as" in the callers' formats.
  const gchar* units[] = {kRenewTimerUnit, nullptr};
  return g_variant_new_strv(units, -1);
}

// Microseconds since 1970 as the machine's local "YYYY-MM-DDTHH:MM"; nothing for "never".
std::optional<std::string> localMinute(std::uint64_t usec) {
  if (usec == 0 || usec == UINT64_MAX) return std::nullopt;
  const std::time_t at = static_cast<std::time_t>(usec / 1000000);
  std::tm local{};
  if (!localtime_r(&at, &local)) return std::nullopt;
  char text[32];
  // "YYYY-MM-DDTHH:MM" is 16 characters. strftime returns the length written, so a year of five
  // digits (17) is refused, as is 0 for a text that does not fit.
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &local) != 16) return std::nullopt;
  return std::string(text);
}

// Writes a temporary file in the target's own folder and renames it over the target. Sharing the
// folder keeps both on one file system, which rename needs, and a reader finds either the old text
// or the whole new one.
bool writeAtomically(const std::filesystem::path& target, const std::string& text,
                     std::string* why) {
  std::error_code failure;
  std::filesystem::create_directories(target.parent_path(), failure);
  if (failure) {
    *why = failure.message();
    return false;
  }
  // Not ending in ".conf": the manager never reads a half-written file.
  const std::string pattern =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the six X in place, so it needs a writable buffer with its own terminator.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  const std::string temporary(name.data());
  // mkstemp creates the file readable by its owner alone; 0644 gives it the usual mode of a
  // configuration file.
  bool ok = ::fchmod(fd, 0644) == 0;
  // write may take only part of the text, so `done` advances by what was accepted. An interrupted
  // call is repeated, and a write of zero bytes ends the loop as a failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The content is flushed before the rename, so that after a power cut the final name does not
  // point to a file whose text was not yet on disk.
  ok = ok && ::fsync(fd) == 0;
  // Read errno before close, which may overwrite it.
  if (!ok) *why = std::strerror(errno);
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
    *why = std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Flushes the folder entry made by the rename. This is best effort: the file is already in
  // place, so a failure here is not reported.
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// `doing` is a French participle completing the sentence, such as "activé" or "désactivé".
std::string refusal(const std::string& doing, const std::string& detail) {
  return "Le renouvellement automatique n'a pas pu être " + doing +
         " : le gestionnaire de services de votre session a refusé (" + detail + ").";
}

}  // namespace

std::string timerDropInText(TimeOfDay time) {
  char clock[16];
  // The remainders keep the text within a day: 7:05 gives "07:05", and an hour of 24 would give
  // "00".
  std::snprintf(clock, sizeof clock, "%02d:%02d", time.hour % 24, time.minute % 60);
  // An empty OnCalendar= first: the packaged time is replaced, not added to.
  return std::string(
             "# Written by velmo when automatic renewal is switched on; removed when it "
             "is switched off.\n[Timer]\nOnCalendar=\nOnCalendar=*-*-* ") +
         clock + ":00\nPersistent=true\n";
}

std::optional<TimeOfDay> timeOfCalendarExpression(std::string_view calendar) {
  // "*-*-* HH:MM:SS" (the manager's normal form of a daily time).
  constexpr std::string_view daily = "*-*-* ";
  // Other schedules, such as one starting with a weekday, are not daily and give nothing.
  if (calendar.substr(0, daily.size()) != daily) return std::nullopt;
  calendar.remove_prefix(daily.size());
  // After the six characters of the prefix, "07:30:00" must remain: eight characters with colons
  // at 2 and 5.
  if (calendar.size() != 8 || calendar[2] != ':' || calendar[5] != ':') return std::nullopt;
  const auto two = [](std::string_view s) -> int {
    if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return -1;
    return (s[0] - '0') * 10 + (s[1] - '0');
  };
  const int hour = two(calendar.substr(0, 2));
  const int minute = two(calendar.substr(3, 2));
  // The seconds must be two digits but are then dropped: "07:30:45" gives 07:30. A failed two() is
  // -1, which the lower bounds catch.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || two(calendar.substr(6, 2)) < 0)
    return std::nullopt;
  return TimeOfDay{hour, minute};
}

std::string userUnitFolder(const char* xdgConfigHome, const char* home) {
  // Only absolute folders count, as the base directory rules say.
  if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/systemd/user";
  // A null or empty variable fails the test on its first character. With neither usable the result
  // is empty, and set() refuses to work with an empty folder.
  if (home && home[0] == '/') return std::string(home) + "/.config/systemd/user";
  return {};
}

SystemdRenewalScheduler::SystemdRenewalScheduler(std::string unitFolder)
    : unitFolder_(std::move(unitFolder)) {}

std::string SystemdRenewalScheduler::dropInPath() const {
  return unitFolder_ + "/" + kRenewTimerUnit + ".d/" + kRenewTimerDropIn;
}

// The unit file state and the loaded unit are required, and failing to get either is an error. The
// properties after them are optional: one that cannot be read leaves its default, so a caller may
// get a state without a next or last run.
RenewalScheduleResult SystemdRenewalScheduler::state() {
  RenewalScheduleResult result;
  Manager manager(&result.error);
  if (!manager) return result;
  std::string detail, remote;
  Variant fileState = manager.manager("GetUnitFileState", g_variant_new("(s)", kRenewTimerUnit),
                                      "(s)", &detail, &remote);
  if (!fileState) {
    result.error =
        remote == "org.freedesktop.DBus.Error.FileNotFound" ||
                remote == "org.freedesktop.systemd1.NoSuchUnit"
            ? std::string(
                  "Le minuteur du renouvellement (velmo-renew.timer) n'est pas installé "
                  "sur ce système : réinstallez velmo.")
            : "L'état du renouvellement automatique n'a pas pu être lu : le gestionnaire de "
              "services de votre session n'a pas répondu (" +
                  detail + ").";
    return result;
  }
  const gchar* fileText = nullptr;
  g_variant_get(fileState.get(), "(&s)", &fileText);
  // "&s" borrows memory inside the reply, so the text is copied into a string of its own.
  const std::string unitFileState = fileText ? fileText : "";

  // LoadUnit also answers for a unit not yet in memory, where GetUnit would fail; the timer may
  // well be unloaded while switched off.
  Variant unit = manager.manager("LoadUnit", g_variant_new("(s)", kRenewTimerUnit), "(o)", &detail);
  if (!unit) {
    result.error = "Le minuteur du renouvellement n'a pas pu être chargé (" + detail + ").";
    return result;
  }
  const gchar* pathText = nullptr;
  g_variant_get(unit.get(), "(&o)", &pathText);
  const std::string path = pathText ? pathText : "";

  RenewalScheduleState state;
  std::string ignored;
  std::string activeState;
  if (Variant active =
          manager.property(path, "org.freedesktop.systemd1.Unit", "ActiveState", &ignored);
      active && g_variant_is_of_type(active.get(), G_VARIANT_TYPE_STRING)) {
    activeState = g_variant_get_string(active.get(), nullptr);
  }
  // This tells whether the unit is enabled, not whether it is running; ActiveState serves below to
  // decide if a next run is asked for.
  state.enabled = unitFileState == "enabled" || unitFileState == "enabled-runtime";
  if (Variant calendars =
          manager.property(path, "org.freedesktop.systemd1.Timer", "TimersCalendar", &ignored);
      calendars && g_variant_is_of_type(calendars.get(), G_VARIANT_TYPE("a(sst)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, calendars.get());
    const gchar* base = nullptr;
    const gchar* calendar = nullptr;
    guint64 next = 0;
    // The strings point into `calendars`, which lives through the loop, and need no freeing. If
    // several entries are daily the last one wins; if none is, the default time stays.
    while (g_variant_iter_next(&iter, "(&s&st)", &base, &calendar, &next)) {
      if (std::string_view(base) != "OnCalendar") continue;
      if (auto time = timeOfCalendarExpression(calendar)) state.time = *time;
    }
  }
  // A stopped timer is given no next run, even when it is enabled.
  if (activeState == "active") {
    if (Variant next = manager.property(path, "org.freedesktop.systemd1.Timer",
                                        "NextElapseUSecRealtime", &ignored);
        next && g_variant_is_of_type(next.get(), G_VARIANT_TYPE_UINT64)) {
      state.nextRun = localMinute(g_variant_get_uint64(next.get()));
    }
  }
  if (Variant last =
          manager.property(path, "org.freedesktop.systemd1.Timer", "LastTriggerUSec", &ignored);
      last && g_variant_is_of_type(last.get(), G_VARIANT_TYPE_UINT64)) {
    state.lastRun = localMinute(g_variant_get_uint64(last.get()));
  }
  result.state = state;
  return result;
}

RenewalScheduleResult SystemdRenewalScheduler::set(bool enabled, TimeOfDay time) {
  RenewalScheduleResult result;
  Manager manager(&result.error);
  if (!manager) return result;
  if (unitFolder_.empty()) {
    result.error =
        "Le dossier de configuration de votre session est inconnu (ni XDG_CONFIG_HOME ni HOME) : "
        "le renouvellement automatique ne peut pas être programmé.";
    return result;
  }
  const std::filesystem::path dropIn = dropInPath();
  std::string detail;

  // Off, and the way back from an "on" that failed half-way: nothing of ours stays behind.
  const auto switchOff = [&](std::string* why) {
    std::string remote;
    bool ok = true;
    // A unit the manager does not know counts as stopped. Other failures are remembered, but the
    // remaining steps still run so that as much as possible is undone.
    if (!manager.manager("StopUnit", g_variant_new("(ss)", kRenewTimerUnit, "replace"), "(o)", why,
                         &remote) &&
        remote != "org.freedesktop.systemd1.NoSuchUnit") {
      ok = false;
    }
    std::string disableWhy;
    if (!manager.manager("DisableUnitFiles", g_variant_new("(@asb)", unitList(), FALSE), "(a(sss))",
                         &disableWhy)) {
      // Keeps the first failure, which the user is shown, rather than one that may follow from it.
      if (ok) *why = disableWhy;
      ok = false;
    }
    std::error_code ignored;
    std::filesystem::remove(dropIn, ignored);
    std::filesystem::remove(dropIn.parent_path(), ignored);  // only when empty
    std::string reloadWhy;
    // Makes the manager forget the removed drop-in. Its failure does not change the result.
    manager.manager("Reload", nullptr, nullptr, &reloadWhy);
    return ok;
  };

  if (!enabled) {
    if (!switchOff(&detail)) {
      result.error = refusal("désactivé", detail);
      return result;
    }
    // The answer is read from the system again, not assumed from the steps having succeeded.
    return state();
  }

  std::string why;
  if (!writeAtomically(dropIn, timerDropInText(time), &why)) {
    result.error = "L'heure du renouvellement n'a pas pu être enregistrée dans " +
                   dropIn.parent_path().string() + " (" + why + ").";
    return result;
  }
  // Undoes everything, so a failed change of time also switches off a timer that was on before.
  // The undo's own errors are dropped in favour of the first cause.
  const auto failed = [&](const std::string& text) {
    std::string ignored;
    switchOff(&ignored);
    result.error = text;
    return result;
  };
  // Must follow the write and precede the start: the manager goes on using the unit as it last
  // loaded it until told to reload.
  if (!manager.manager("Reload", nullptr, nullptr, &detail))
    return failed(refusal("activé", detail));
  std::string remote;
  // FALSE makes the change permanent rather than for this boot, and TRUE lets it replace
  // conflicting links.
  if (!manager.manager("EnableUnitFiles", g_variant_new("(@asbb)", unitList(), FALSE, TRUE),
                       "(ba(sss))", &detail, &remote)) {
    return failed(remote == "org.freedesktop.DBus.Error.FileNotFound" ||
                          remote == "org.freedesktop.systemd1.NoSuchUnit"
                      ? "Le minuteur du renouvellement (velmo-renew.timer) n'est pas installé sur "
                        "ce système : réinstallez velmo."
                      : refusal("activé", detail));
  }
  // Enabling only links the unit for later sessions; starting it makes the timer run in this one.
  if (!manager.manager("StartUnit", g_variant_new("(ss)", kRenewTimerUnit, "replace"), "(o)",
                       &detail)) {
    return failed(refusal("activé", detail));
  }
  // The start job runs after the call returned: the timer is read back once it is active.
  RenewalScheduleResult read;
  // Sixty reads with 50 ms between them give about three seconds of waiting, plus the time of the
  // calls. An error ends it at once.
  for (int attempt = 0; attempt < 60; ++attempt) {
    read = state();
    if (!read.error.empty() || (read.state && read.state->enabled && read.state->nextRun)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!read.error.empty()) return failed(read.error);
  // A next run still missing after the wait is accepted; only a timer that does not read as
  // enabled is a failure.
  if (!read.state || !read.state->enabled) {
    return failed(
        "Le renouvellement automatique n'a pas pu être activé : le minuteur est resté arrêté.");
  }
  return read;
}

}  // namespace velmo::host
