/*
 * Builds one Settings value layer by layer and reports the first problem met as a French sentence.
 * loadSettings applies a settings file, then the environment, then the command line. All three go
 * through apply and the single table in setters(), so a name gets the same checks wherever it
 * comes from. Only afterwards are gaps filled: the state and plans paths from the platform's
 * folders, the service addresses from the compiled-in page settings. That order matters, because
 * the fillers touch only fields that are still empty. An error ends the load at once, and the
 * settings returned with it may be half filled.
 */
#include "settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string_view>

#include "native_files.h"
#include "velmo/js/json.h"

namespace velmo::renewer {
namespace {

#ifdef _WIN32
// Used only in messages, and kept a literal so it can be joined to the string literals around it.
// defaultSettingsFile works out the real path on its own, so a change of place has to be made in
// both.
#define VELMO_RENEW_OVERRIDE_FILE "%LOCALAPPDATA%\\" VELMO_APPLICATION_ID "\\renew.conf"
#else
#define VELMO_RENEW_OVERRIDE_FILE "~/.config/velmo/renew.conf"
#endif

using Setter = std::function<std::string(Settings&, const std::string&)>;

// The carriage return is stripped too, so a file with Windows line endings gives the same values.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  // Text made only of blanks has no first character to start from; substr would throw on npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// True only when the entire text is one number: "30s", " 30" and "+30" are refused, and so is a
// number too large for T. With "30s" the 30 has already been stored in out, so a caller must not
// use out after false.
template <class T>
bool whole(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Takes any text, the empty one included. An empty value in a later layer therefore clears an
// earlier one, and the field is then open to the defaults again.
Setter text(std::string Settings::*field) {
  return [=](Settings& s, const std::string& v) {
    s.*field = v;
    return std::string();
  };
}

Setter flag(bool Settings::*field) {
  return [=](Settings& s, const std::string& v) {
    // The comma assigns first, then yields the empty string that means "accepted". Only these
    // exact lower-case spellings count.
    if (v == "true" || v == "1" || v == "yes") return s.*field = true, std::string();
    if (v == "false" || v == "0" || v == "no") return s.*field = false, std::string();
    return std::string("attend true ou false");
  };
}

// Built on first use and never freed, so it stays usable while other statics are destroyed at
// exit. The keys serve as file names, as option names after "--" and, through envName, as variable
// names; a new setting needs just one entry here.
const std::map<std::string, Setter>& setters() {
  static const auto* table = new std::map<std::string, Setter>{
      {"operator-api", text(&Settings::operatorApi)},
      {"guide-proxy", text(&Settings::guideProxy)},
      {"programme-search", text(&Settings::programmeSearch)},
      {"plans", text(&Settings::plans)},
      {"state", text(&Settings::state)},
      {"ics", text(&Settings::ics)},
      {"ca-file", text(&Settings::caFile)},
      {"json", flag(&Settings::json)},
      {"dry-run", flag(&Settings::dryRun)},
      {"quiet", flag(&Settings::quiet)},
      {"notify", flag(&Settings::notify)},
      {"notify-wait-seconds",
       [](Settings& s, const std::string& v) {
         // The field is written before its range is checked: 4000 is refused but stays in the
         // settings, which is why loading stops on an error.
         return whole(v, s.notifyWaitSeconds) && s.notifyWaitSeconds >= 0 &&
                        s.notifyWaitSeconds <= 3600
                    ? std::string()
                    : std::string("attend un nombre de secondes de 0 à 3600");
       }},
      {"timeout-seconds",
       [](Settings& s, const std::string& v) {
         return whole(v, s.timeoutSeconds) && s.timeoutSeconds > 0 && s.timeoutSeconds <= 600
                    ? std::string()
                    : std::string("attend un nombre de secondes de 1 à 600");
       }},
      {"pause-ms",
       [](Settings& s, const std::string& v) {
         return whole(v, s.pauseMs) && s.pauseMs >= 0 && s.pauseMs <= 60000
                    ? std::string()
                    : std::string("attend un nombre de millisecondes de 0 à 60000");
       }},
      {"now",
       [](Settings& s, const std::string& v) {
         std::int64_t n = 0;
         // Lets a later layer undo a fixed clock: with "now = 1700000000" in the file, --now=real
         // goes back to no fixed time.
         if (v.empty() || v == "real") return s.now.reset(), std::string();
         // Parsed into a local first, so a refused value leaves the earlier clock in place.
         if (!whole(v, n) || n <= 0) return std::string("attend des secondes depuis 1970");
         s.now = n;
         return std::string();
       }},
  };
  return *table;
}

// Empty when the value was taken. Otherwise the message starts with source, which tells the person
// where to look: "renew.conf:3", a variable's name or an option.
std::string apply(Settings& s, const std::string& name, const std::string& value,
                  const std::string& source) {
  const auto it = setters().find(name);
  if (it == setters().end()) return source + " : réglage inconnu « " + name + " »";
  const std::string why = it->second(s, value);
  return why.empty() ? std::string() : source + " : « " + name + " » " + why;
}

// Stops at the first bad line; the lines before it have already been applied.
std::string readFile(Settings& s, const std::string& file) {
  std::ifstream in(pathOf(file));
  if (!in) return "fichier de réglages illisible : " + file;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // A "#" starts a comment anywhere in the line, so a value cannot contain one.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // Split at the first "=", so the value may hold others, as an address with a query does.
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      return file + ":" + std::to_string(number) + " : « nom = valeur » attendu";
    }
    const std::string why = apply(s, trim(line.substr(0, eq)), trim(line.substr(eq + 1)),
                                  file + ":" + std::to_string(number));
    if (!why.empty()) return why;
  }
  return {};
}

// "dry-run" gives VELMO_RENEW_DRY_RUN. Names are turned into variables and not the reverse, so an
// unknown VELMO_RENEW_ variable is ignored, while an unknown name in the file or on the command
// line is an error.
std::string envName(const std::string& name) {
  std::string out = "VELMO_RENEW_";
  for (char c : name)
    out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The list the desktop application keeps in its data folder, so that the page and the renewer
// share one list of series.
std::string defaultPlansFile(const std::map<std::string, std::string>& env) {
  const auto get = [&](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // This folder is used as it is, with no application id added below it, and it wins on every
  // platform.
  if (const std::string folder = get("VELMO_HOST_DATA_DIR"); !folder.empty())
    return folder + "/" + kSeriesFileName;
#ifdef _WIN32
  // Where the desktop application keeps it: the user's local application data, as the system
  // tells it (the environment's LOCALAPPDATA may be stale or absent in a scheduled task).
  if (const auto local = localApplicationData())
    return *local + "\\" + VELMO_APPLICATION_ID + "\\" + kSeriesFileName;
  return {};
#endif
  std::string dataHome = get("XDG_DATA_HOME");
  if (dataHome.empty() && !get("HOME").empty()) dataHome = get("HOME") + "/.local/share";
  // With no folder to build on, the empty path makes loadSettings report "plans" as missing.
  if (dataHome.empty()) return {};
  return dataHome + "/" + VELMO_APPLICATION_ID + "/" + kSeriesFileName;
}

// The override a person may write; only read when it is there.
std::string defaultSettingsFile(const std::map<std::string, std::string>& env) {
  const auto get = [&](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
#ifdef _WIN32
  // Beside the list: a Windows profile has no ~/.config, and HOME is rarely set there.
  (void)get;
  const auto local = localApplicationData();
  if (!local) return {};
  const std::string file = *local + "\\" + VELMO_APPLICATION_ID + "\\renew.conf";
#else
  std::string configHome = get("XDG_CONFIG_HOME");
  // The XDG rules make a relative path here invalid, so it is treated as unset.
  if (configHome.empty() || configHome[0] != '/') {
    const std::string home = get("HOME");
    if (home.empty()) return {};
    configHome = home + "/.config";
  }
  const std::string file = configHome + "/velmo/renew.conf";
#endif
  // A default file that cannot be opened is passed over in silence, whereas one named by the user
  // goes to readFile, which reports it.
  std::ifstream probe(pathOf(file));
  return probe ? file : std::string();
}

}  // namespace

std::string fillFromPageSettings(Settings& settings, std::string_view pageSettings) {
  // Tested before the text itself, so a build without page settings still runs when all three
  // addresses were given.
  if (!settings.operatorApi.empty() && !settings.guideProxy.empty() &&
      !settings.programmeSearch.empty())
    return {};
  if (pageSettings.empty()) {
    return "velmo-renew a été construit sans les réglages de l'application : indiquez "
           "operator-api, guide-proxy et programme-search (dans " VELMO_RENEW_OVERRIDE_FILE
           " ou sur la ligne de commande).";
  }
  const auto parsed = js::parseJson(pageSettings);
  if (!parsed || !parsed->is_object())
    return "les réglages de l'application compilés dans velmo-renew sont illisibles.";
  for (const auto& [field, key] :
       {std::pair{&settings.operatorApi, "operatorApiBase"},
        std::pair{&settings.guideProxy, "proxyAddress"},
        std::pair{&settings.programmeSearch, "programmeSearchAddress"}}) {
    // A key is required only for an address still empty: with guide-proxy given, a missing
    // proxyAddress is no error.
    if (!field->empty()) continue;
    const auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::string("les réglages de l'application compilés dans velmo-renew n'ont pas « ") +
             key + " ».";
    *field = it->get<std::string>();
  }
  return {};
}

SettingsResult loadSettings(int argc, const char* const* argv, const char* const* envp) {
  SettingsResult r;
  std::map<std::string, std::string> env;
  for (const char* const* e = envp; e && *e; ++e) {
    const std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  std::string file;
  if (const auto it = env.find("VELMO_RENEW_SETTINGS"); it != env.end()) file = it->second;
  // A first pass just for --settings=, since the file is the weakest layer and must be applied
  // before the other options. The last one given wins, over VELMO_RENEW_SETTINGS too; an empty one
  // falls back to the default file.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.substr(0, 11) == "--settings=") file = a.substr(11);
  }
  if (file.empty()) file = defaultSettingsFile(env);
  if (!file.empty()) {
    r.error = readFile(r.settings, file);
    if (!r.error.empty()) return r;
  }
  for (const auto& [name, setter] : setters()) {
    if (const auto it = env.find(envName(name)); it != env.end()) {
      r.error = apply(r.settings, name, it->second, envName(name));
      if (!r.error.empty()) return r;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string a(argv[i]);
    // Returns before the defaults are filled in, so the settings are incomplete when help is set.
    // A bad file, variable or earlier argument is reported first.
    if (a == "--help" || a == "-h") {
      r.help = true;
      return r;
    }
    if (a.rfind("--settings=", 0) == 0) continue;
    if (a.rfind("--", 0) != 0) {
      r.error = "argument inattendu « " + a + " »";
      return r;
    }
    a = a.substr(2);
    // A bare --json or --quiet means true.
    std::string value = "true";
    if (const auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if ((a == "plans" || a == "ics" || a == "state") && i + 1 < argc) {
      value = argv[++i];  // "--plans plans.json", as people type it
    }
    r.error = apply(r.settings, a, value, "--" + a);
    if (!r.error.empty()) return r;
  }
#ifdef _WIN32
  // Beside the list, in the application's own folder: Windows has no separate state folder.
  if (r.settings.state.empty()) {
    if (const auto local = localApplicationData())
      r.settings.state = *local + "\\" + VELMO_APPLICATION_ID + "\\renew-state.json";
  }
#endif
  if (r.settings.state.empty()) {
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (stateHome && *stateHome) {
      r.settings.state = std::string(stateHome) + "/velmo/renew-state.json";
    } else if (home && *home) {
      r.settings.state = std::string(home) + "/.local/state/velmo/renew-state.json";
    }
  }
  if (r.settings.plans.empty()) {
    r.settings.plans = defaultPlansFile(env);
    // Set even when no default path was found; the check at the end then turns that into an error.
    r.settings.plansDefaulted = true;
  }
  r.error = fillFromPageSettings(r.settings, embeddedPageSettings());
  if (!r.error.empty()) return r;
  // The fill above has either set the three addresses or returned, so in practice this catches an
  // empty plans path. The state, ics and ca-file fields are not checked and may be empty.
  for (const auto& [value, name] : {std::pair{&r.settings.operatorApi, "operator-api"},
                                    std::pair{&r.settings.guideProxy, "guide-proxy"},
                                    std::pair{&r.settings.programmeSearch, "programme-search"},
                                    std::pair{&r.settings.plans, "plans"}}) {
    if (value->empty()) {
      r.error = std::string("réglage manquant : ") + name;
      return r;
    }
  }
  return r;
}

// The setting names are listed by hand and have to follow the table in setters(); "now" is absent
// because it serves only tests.
std::string usage() {
  return "velmo-renew [--plans plans.json] [--settings=FICHIER] [--json] [--dry-run] "
         "[--quiet] [--ics=FICHIER]\n"
         "Réévalue chaque série enregistrée, programme les nouvelles diffusions, suit les\n"
         "programmes déplacés et affiche un compte rendu. Réglages (fichier, VELMO_RENEW_*, ou\n"
         "--nom=valeur) : operator-api, guide-proxy, programme-search, plans, state, ics,\n"
         "ca-file, timeout-seconds, pause-ms, json, dry-run, quiet (n'affiche que les échecs),\n"
         "notify (un échec est signalé sur le bureau), notify-wait-seconds.\n"
         "Sans fichier nommé, " VELMO_RENEW_OVERRIDE_FILE
         " est lu s'il existe ; les adresses non\n"
         "données sont celles de l'application installée.\n"
         "Sans « plans », la liste de séries de l'application de bureau est lue.\n"
         "Sortie : 0 tout s'est bien passé, 1 un échec (connexion, programmation), 2 réglages ou\n"
         "fichier de séries inutilisables, 3 une autre exécution est déjà en cours.\n";
}

}  // namespace velmo::renewer
