#include "velmo/simulator/settings.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "velmo/simulator/paris.h"

namespace velmo::simulator {
namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

template <class T>
bool parseInteger(const std::string& s, T& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e && !s.empty();
}

bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "true" || s == "yes" || s == "on") return out = true, true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return out = false, true;
  return false;
}

bool parseRate(const std::string& s, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || errno != 0 || end != s.c_str() + s.size() || !(v >= 0.0 && v <= 1.0)) {
    return false;
  }
  out = v;
  return true;
}

using Setter = std::function<std::string(Settings&, const std::string&)>;

Setter intIn(int Settings::*field, int lo, int hi) {
  return [=](Settings& s, const std::string& v) -> std::string {
    int n = 0;
    if (!parseInteger(v, n) || n < lo || n > hi) {
      return "expects a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    }
    s.*field = n;
    return {};
  };
}

Setter boolean(bool Settings::*field) {
  return [=](Settings& s, const std::string& v) -> std::string {
    return parseBool(v, s.*field) ? std::string() : std::string("expects true or false");
  };
}

Setter text(std::string Settings::*field) {
  return [=](Settings& s, const std::string& v) -> std::string {
    s.*field = v;
    return {};
  };
}

Setter rate(double Settings::*field) {
  return [=](Settings& s, const std::string& v) -> std::string {
    return parseRate(v, s.*field) ? std::string() : std::string("expects a number from 0 to 1");
  };
}

const std::map<std::string, Setter>& setters() {
  static const auto* table = new std::map<std::string, Setter>{
      {"host", text(&Settings::host)},
      {"public-host", text(&Settings::publicHost)},
      {"operator-port", intIn(&Settings::operatorPort, 0, 65535)},
      {"proxy-port", intIn(&Settings::proxyPort, 0, 65535)},
      {"search-port", intIn(&Settings::searchPort, 0, 65535)},
      {"portal-port", intIn(&Settings::portalPort, 0, 65535)},
      {"operator-base", text(&Settings::operatorBase)},
      {"seed",
       [](Settings& s, const std::string& v) -> std::string {
         return parseInteger(v, s.seed) ? std::string() : std::string("expects a whole number");
       }},
      {"now",
       [](Settings& s, const std::string& v) -> std::string {
         if (v.empty() || v == "real") {
           s.fixedNow.reset();
           return {};
         }
         s.fixedNow = parseNow(v);
         return s.fixedNow ? std::string()
                           : std::string("expects seconds since the epoch or YYYY-MM-DDTHH:MMZ");
       }},
      {"shift",
       [](Settings& s, const std::string& v) -> std::string {
         return parseInteger(v, s.shiftSeconds) ? std::string()
                                                : std::string("expects a number of seconds");
       }},
      {"profiles", intIn(&Settings::profiles, 1, 6)},
      {"home-addresses",
       [](Settings& s, const std::string& v) -> std::string {
         s.homeAddresses = splitList(v);
         return {};
       }},
      {"refuse-login", boolean(&Settings::refuseLogin)},
      {"quota-hours", intIn(&Settings::quotaHours, 0, 100000)},
      {"guide-days", intIn(&Settings::guideDays, 1, 60)},
      {"search-days", intIn(&Settings::searchDays, 1, 60)},
      {"sample-records", boolean(&Settings::sampleRecords)},
      {"tls", boolean(&Settings::tls)},
      {"tls-cert", text(&Settings::tlsCert)},
      {"tls-key", text(&Settings::tlsKey)},
      {"tls-ca", text(&Settings::tlsCa)},
      {"cors-origins",
       [](Settings& s, const std::string& v) -> std::string {
         s.corsOrigins = splitList(v);
         return {};
       }},
      {"threads", intIn(&Settings::threads, 2, 256)},
      {"log-requests", boolean(&Settings::logRequests)},
      {"control", boolean(&Settings::control)},
      {"latency-ms", intIn(&Settings::latencyMs, 0, 60000)},
      {"error-rate", rate(&Settings::errorRate)},
      {"not-json-rate", rate(&Settings::notJsonRate)},
      {"drop-rate", rate(&Settings::dropRate)},
      {"hang-path", text(&Settings::hangPath)},
      {"fault-path", text(&Settings::faultPath)},
  };
  return *table;
}

std::string apply(Settings& s, const std::string& name, const std::string& value,
                  const std::string& where) {
  const auto it = setters().find(name);
  if (it == setters().end()) return where + ": unknown setting \"" + name + "\"";
  const std::string error = it->second(s, value);
  return error.empty() ? error : where + ": " + name + " " + error;
}

std::string envName(const std::string& name) {
  std::string out = "VELMO_SIM_";
  for (char c : name) out += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return out;
}

std::string readFile(Settings& s, const std::string& path) {
  std::ifstream in(path);
  if (!in) return "cannot read the settings file " + path;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    const std::string where = path + ":" + std::to_string(number);
    if (eq == std::string::npos) return where + ": expected name = value";
    const std::string error = apply(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)), where);
    if (!error.empty()) return error;
  }
  return {};
}

}  // namespace

std::string Settings::baseFor(int port) const {
  std::string h = publicHost.empty() ? host : publicHost;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return scheme() + "://" + h + ":" + std::to_string(port);
}

std::string Settings::effectiveOperatorBase(int actualOperatorPort) const {
  std::string base = operatorBase.empty() ? baseFor(actualOperatorPort) : operatorBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::optional<std::int64_t> parseNow(const std::string& text) {
  std::int64_t seconds = 0;
  if (parseInteger(text, seconds)) return seconds;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  char tail[4] = {};
  const int n =
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%3s", &y, &mo, &d, &h, &mi, &se, tail);
  const int m =
      n >= 6 ? n : std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%3s", &y, &mo, &d, &h, &mi, tail);
  const bool withSeconds = n == 7;
  const bool withoutSeconds = n < 6 && m == 6;
  if (!withSeconds && !withoutSeconds) return std::nullopt;
  if (std::string(tail) != "Z") return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59 || h < 0 || mi < 0 ||
      se < 0) {
    return std::nullopt;
  }
  const CivilDate check = civilFromDays(daysFromCivil(y, mo, d));
  if (check.day != d || check.month != mo) return std::nullopt;
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

SettingsResult loadSettings(int argc, const char* const* argv, const char* const* envp) {
  SettingsResult r;
  std::map<std::string, std::string> env;
  for (auto p = envp; p != nullptr && *p != nullptr; ++p) {
    const std::string kv = *p;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }

  std::string file;
  if (auto it = env.find("VELMO_SIM_SETTINGS"); it != env.end()) file = it->second;
  std::vector<std::pair<std::string, std::string>> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      r.help = true;
      return r;
    }
    if (arg.rfind("--", 0) != 0) {
      r.error = "unexpected argument \"" + arg + "\" (settings are --name=value)";
      return r;
    }
    const auto eq = arg.find('=');
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string value = eq == std::string::npos ? "true" : arg.substr(eq + 1);
    if (name == "settings") {
      file = value;
    } else {
      flags.emplace_back(std::move(name), std::move(value));
    }
  }

  if (!file.empty()) {
    r.error = readFile(r.settings, file);
    if (!r.error.empty()) return r;
  }
  for (const auto& [name, setter] : setters()) {
    (void)setter;
    if (auto it = env.find(envName(name)); it != env.end()) {
      r.error = apply(r.settings, name, it->second, envName(name));
      if (!r.error.empty()) return r;
    }
  }
  for (const auto& [name, value] : flags) {
    r.error = apply(r.settings, name, value, "--" + name);
    if (!r.error.empty()) return r;
  }
  if (r.settings.tls &&
      (r.settings.tlsCert.empty() || r.settings.tlsKey.empty() || r.settings.tlsCa.empty())) {
    r.error = "tls needs tls-cert, tls-key and tls-ca (simulator/make-test-ca.sh creates them)";
  }
  return r;
}

std::string settingsHelp() {
  return R"(velmo-simulator: the operator's TV API, the guide forwarding proxy, the programme
search and the operator web portal, on loopback.

Settings (--name=value, or VELMO_SIM_NAME in the environment, or name = value lines in the
file named by --settings / VELMO_SIM_SETTINGS; flags win over the environment, which wins over
the file). See simulator/README.md for the full list.
)";
}

}  // namespace velmo::simulator
