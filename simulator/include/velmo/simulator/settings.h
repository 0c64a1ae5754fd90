#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo::simulator {

// Every knob of the simulator. Each one can come from a settings file ("name = value" lines),
// from the environment (VELMO_SIM_ + the name in upper case with "_" for "-") or from the
// command line (--name=value), the later source winning in that order.
struct Settings {
  std::string host = "127.0.0.1";  // address the four listeners bind to
  std::string publicHost;          // host written in the addresses the simulator hands out
  int operatorPort = 7401;
  int proxyPort = 7402;
  int searchPort = 7403;
  int portalPort = 7404;
  std::string operatorBase;  // the only base the proxy forwards to (default: own API)

  std::uint64_t seed = 1;
  std::optional<std::int64_t> fixedNow;  // seconds since the epoch
  std::int64_t shiftSeconds = 0;         // added to the real clock when no fixed "now"

  int profiles = 3;  // 1..6 profiles in the household
  std::vector<std::string> homeAddresses = {"127.0.0.1", "::1", "::ffff:127.0.0.1"};
  bool refuseLogin = false;
  int quotaHours = 100;
  int guideDays = 14;   // days of guide before and after today
  int searchDays = 11;  // days ahead the search service covers
  bool sampleRecords = true;

  bool tls = false;
  std::string tlsCert;  // server certificate (PEM)
  std::string tlsKey;   // its private key (PEM)
  std::string tlsCa;    // the CA the proxy trusts for its own hop

  std::vector<std::string> corsOrigins = {"*"};
  int threads = 16;
  bool logRequests = true;
  bool control = false;  // the portal's /_simulator/now route, for tests

  int latencyMs = 0;
  double errorRate = 0;
  double notJsonRate = 0;
  double dropRate = 0;
  std::string hangPath;   // requests whose path starts so never get an answer
  std::string faultPath;  // faults only for paths starting so (empty: all)

  // Derived addresses ("http://127.0.0.1:7401"); valid once ports are final.
  std::string scheme() const { return tls ? "https" : "http"; }
  std::string baseFor(int port) const;
  std::string effectiveOperatorBase(int actualOperatorPort) const;
};

struct SettingsResult {
  Settings settings;
  std::string error;  // empty when every value was understood
  bool help = false;
};

// Reads the settings from a file (if --settings or VELMO_SIM_SETTINGS names one), the
// environment and the arguments. Unknown names and malformed values are errors, never guesses.
SettingsResult loadSettings(int argc, const char* const* argv, const char* const* envp);

// Parses one "now" value: seconds since the epoch, or UTC text YYYY-MM-DDTHH:MM[:SS]Z.
std::optional<std::int64_t> parseNow(const std::string& text);

std::string settingsHelp();

}  // namespace velmo::simulator
