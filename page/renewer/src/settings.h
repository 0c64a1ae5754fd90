// The renewer's settings: where the operator and its companions are, where to keep its state,
// and what to do this run. From a settings file ("name = value"), the environment
// (VELMO_RENEW_ + the name in capitals, "_" for "-") and the command line (--name=value), the
// later winning. Without a settings file named, ~/.config/velmo/renew.conf is read when there is
// one. An address none of them gives comes from the page settings compiled into the program at
// build time (the very file of the application's asset table), so the installed renewer runs
// with no file written by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::renewer {

// The name of the series list in the desktop application's data folder.
inline constexpr char kSeriesFileName[] = "series.json";

struct Settings {
  std::string operatorApi;      // the operator's TV API base
  std::string guideProxy;       // the guide forwarding proxy
  std::string programmeSearch;  // the programme-search service
  std::string plans;            // the plans file (the page's export)
  std::string state;            // the state file
  std::string ics;              // write the calendar of the recordings to come here (optional)
  std::string caFile;           // an extra CA (a test operator over HTTPS)
  long timeoutSeconds = 30;
  int pauseMs = 1500;               // before each creation, as the page does
  bool json = false;                // print the JSON report instead of the text one
  bool dryRun = false;              // judge and report, book nothing
  bool quiet = false;               // print only the failures (for cron)
  bool notify = false;              // run by the schedule: a failure is told on the desktop
  int notifyWaitSeconds = 600;      // how long a failure notice waits for a click
  bool plansDefaulted = false;      // `plans` is the desktop application's list, not one named
  std::optional<std::int64_t> now;  // seconds; only for tests against a simulator's fixed clock
};

struct SettingsResult {
  Settings settings;
  std::string error;  // empty when every value was understood
  bool help = false;
};

SettingsResult loadSettings(int argc, const char* const* argv, const char* const* envp);

/// The page settings compiled in (JSON text); empty in a build made without them.
std::string_view embeddedPageSettings();
/// Fills the addresses still empty from page settings text (operatorApiBase, proxyAddress,
/// programmeSearchAddress); the French reason when the text is empty or unusable.
std::string fillFromPageSettings(Settings& settings, std::string_view pageSettings);
std::string usage();

}  // namespace velmo::renewer
