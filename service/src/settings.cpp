/*
 * Builds the settings from KEY=VALUE text, with the database connection taken from the environment
 * when it is given there. The lines are first collected in a map, then each known key is taken out
 * of it, and whatever remains is an unknown setting. The first error found is kept, and any error
 * means that no settings are returned. Loading from a file adds only the reading and the file's
 * resolved path.
 */
#include "velmo/service/settings.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "velmo/service/client_address.h"

namespace velmo::service {
namespace {

// Removing '\r' lets files with Windows line ends be read as well.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// At most nine digits are accepted, so the sum stays within 999999999 and cannot overflow a 32-bit
// int. Signs, spaces and decimals are refused.
std::optional<int> toNumber(const std::string& text, int low, int high) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Empty entries are dropped: "a, ,b," gives a and b.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    item = trim(item);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Paired by index with databaseTargets in parseSettings; both lists must keep the same order.
const char* const kDatabaseKeys[] = {"MYSQL_HOTE", "MYSQL_PORT", "MYSQL_UTILISATEUR",
                                     "MYSQL_PASSWORD", "MYSQL_NOM_BD"};

}  // namespace

// A variable that is set but empty gives empty text, not a missing value. This matters for
// MYSQL_HOTE, whose mere presence selects the environment.
Environment processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

SettingsResult parseSettings(const std::string& text, const Environment& environment) {
  std::map<std::string, std::string> values;
  std::stringstream stream(text);
  std::string line;
  int number = 0;
  while (std::getline(stream, line)) {
    ++number;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The first = separates, so a value such as a password may contain more of them.
    const auto equal = line.find('=');
    if (equal == std::string::npos || equal == 0) {
      return {std::nullopt, "settings line " + std::to_string(number) + " is not KEY=VALUE"};
    }
    std::string key = trim(line.substr(0, equal));
    std::string value = trim(line.substr(equal + 1));
    // One pair of matching quotes is removed after trimming, which lets a value keep spaces at its
    // ends. The size check stops a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A key given twice keeps its last value.
    values[key] = value;
  }

  Settings s;
  std::string error;
  // Taking a key also removes it, which is how the leftover check below recognises unknown
  // settings. A key can thus be taken only once.
  auto take = [&](const std::string& key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    std::string value = it->second;
    values.erase(it);
    return value;
  };
  auto set = [&](const std::string& key, std::string& target) {
    if (auto v = take(key)) target = *v;
  };
  auto setPath = [&](const std::string& key, std::filesystem::path& target) {
    if (auto v = take(key)) target = *v;
  };
  // A missing or refused value leaves the target's default in place. The range must fit the
  // target's type, because the number is cast to it.
  auto setNumber = [&](const std::string& key, auto& target, int low, int high) {
    if (auto v = take(key)) {
      if (auto n = toNumber(*v, low, high)) {
        target = static_cast<std::remove_reference_t<decltype(target)>>(*n);
      } else if (error.empty()) {
        error = key + " must be a whole number between " + std::to_string(low) + " and " +
                std::to_string(high);
      }
    }
  };

  // This is the first check that can set an error, so it has no earlier one to preserve.
  if (auto backend = take("VELMO_DB_BACKEND")) {
    if (*backend == "sqlite") {
      s.database.backend = Backend::sqlite;
    } else if (*backend == "mariadb") {
      s.database.backend = Backend::mariadb;
    } else {
      error = "VELMO_DB_BACKEND must be sqlite or mariadb";
    }
  }
  setPath("VELMO_SQLITE_FILE", s.database.sqliteFile);

  // The database rule: values already in the environment win as a whole, marked by MYSQL_HOTE.
  std::string* databaseTargets[] = {&s.database.host, &s.database.port, &s.database.user,
                                    &s.database.password, &s.database.name};
  // MYSQL_HOTE alone decides for all five values. With it set, a variable absent from the
  // environment becomes empty rather than coming from the file, so one server's host is not
  // combined with another's password.
  const bool fromEnvironment = environment && environment("MYSQL_HOTE").has_value();
  for (std::size_t i = 0; i < std::size(kDatabaseKeys); ++i) {
    // Taken even when the environment wins; otherwise the file's key would be reported as unknown.
    auto fileValue = take(kDatabaseKeys[i]);
    if (fromEnvironment) {
      *databaseTargets[i] = environment(kDatabaseKeys[i]).value_or("");
    } else if (fileValue) {
      *databaseTargets[i] = *fileValue;
    }
  }

  set("VELMO_ENDPOINT_PATH", s.endpointPath);
  set("VELMO_LISTEN_ADDRESS", s.listenAddress);
  setNumber("VELMO_LISTEN_PORT", s.listenPort, 0, 65535);
  setNumber("VELMO_HTTP_THREADS", s.httpThreads, 1, 1024);
  setNumber("VELMO_PAYLOAD_LIMIT", s.payloadLimit, 1024, 64 << 20);
  setNumber("VELMO_HEADER_SECONDS", s.headerSeconds, 1, 300);
  setNumber("VELMO_MAX_CONNECTIONS", s.maxConnections, 16, 1 << 20);
  set("VELMO_CLIENT_ADDRESS_HEADER", s.clientAddressHeader);
  if (auto proxies = take("VELMO_TRUSTED_PROXIES")) s.trustedProxies = splitList(*proxies);
  setNumber("VELMO_ACTION_QUEUE", s.actionQueue, 1, 1 << 20);
  setNumber("VELMO_CODE_MAILS_PER_HOUR", s.codeMailsPerHour, 1, 1 << 30);
  if (auto tls = take("VELMO_DB_TLS")) {
    if (*tls == "required") {
      s.database.tls = true;
    } else if (*tls != "off" && error.empty()) {
      error = "VELMO_DB_TLS must be required or off";
    }
  }
  setPath("VELMO_DB_TLS_CA", s.database.tlsCaFile);
  setNumber("VELMO_MAIL_SENDERS", s.mailSenders, 1, 64);
  setNumber("VELMO_OUTBOX_LIMIT", s.outboxLimit, 1, 1 << 30);
  setNumber("VELMO_MAIL_DRAIN_SECONDS", s.mailDrainSeconds, 0, 3600);
  if (auto origins = take("VELMO_CORS_ORIGINS")) s.corsOrigins = splitList(*origins);
  setPath("VELMO_SITE_DIR", s.siteDir);
  setPath("VELMO_WINDOWS_DIR", s.windowsDir);
  set("VELMO_SITE_URL", s.site.siteUrl);
  set("VELMO_SITE_NAME", s.site.siteName);
  set("VELMO_DEVELOPER_EMAIL", s.developerAddress);
  set("VELMO_ERROR_STORE_URL", s.errorStoreUrl);
  set("VELMO_REMINDER_TIMEZONE", s.reminderTimeZone);

  set("MAIL_TRANSPORT", s.mail.transport);
  set("MAIL_OUTBOX_DIR", s.mail.outboxDir);
  set("SMTP_HOST", s.mail.smtpHost);
  setNumber("SMTP_PORT", s.mail.smtpPort, 1, 65535);
  set("SMTP_USER", s.mail.smtpUser);
  set("SMTP_PASSWORD", s.mail.smtpPassword);
  set("SMTP_CA_FILE", s.mail.caFile);
  // The default timeout passes through whole seconds so that it survives when the key is absent: a
  // count of 30000 becomes 30 here and is stored back as 30 seconds.
  int timeoutSeconds = static_cast<int>(s.mail.timeout.count() / 1000);
  setNumber("SMTP_TIMEOUT_SECONDS", timeoutSeconds, 1, 600);
  s.mail.timeout = std::chrono::seconds(timeoutSeconds);
  set("MAIL_SENDER_ADDRESS", s.mail.senderAddress);
  set("MAIL_SENDER_NAME", s.mail.senderName);
  set("DKIM_DOMAIN", s.mail.dkimDomain);
  set("DKIM_SELECTOR", s.mail.dkimSelector);
  set("DKIM_IDENTITY", s.mail.dkimIdentity);
  set("DKIM_KEY_FILE", s.mail.dkimKeyFile);

  // This must stay after every take: a key read further down would still be in the map and be
  // refused. The map is sorted, so the alphabetically first leftover is the one named.
  if (error.empty() && !values.empty()) error = "unknown setting " + values.begin()->first;
  // A proxy left out by a typo would have its clients all counted as one: refused at start.
  if (const auto bad = parseNetworks(s.trustedProxies).badEntry; error.empty() && bad != 0) {
    error = "VELMO_TRUSTED_PROXIES: entry " + std::to_string(bad) +
            " is neither an address nor a network (address/prefix)";
  }
  if (error.empty() && s.database.backend == Backend::sqlite && s.database.sqliteFile.empty()) {
    error = "VELMO_SQLITE_FILE is required with the sqlite backend";
  }
  // The empty test comes first because the next one reads the first character.
  if (error.empty() && (s.endpointPath.empty() || s.endpointPath[0] != '/')) {
    error = "VELMO_ENDPOINT_PATH must start with /";
  }
  if (!error.empty()) return {std::nullopt, error};
  return {std::move(s), {}};
}

// The file is read whole and its bytes unchanged; line ends are dealt with in parseSettings.
SettingsResult loadSettings(const std::filesystem::path& file, const Environment& environment) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {std::nullopt, "cannot read the settings file " + file.string()};
  std::stringstream text;
  text << in.rdbuf();
  SettingsResult result = parseSettings(text.str(), environment);
  if (result.settings) {
    std::error_code ec;
    // With an error code this call reports failure instead of throwing, and the path is then kept
    // as it was given. Resolving it makes it independent of later changes of the working
    // directory.
    auto absolute = std::filesystem::weakly_canonical(file, ec);
    result.settings->settingsFile = ec ? file : absolute;
  }
  return result;
}

}  // namespace velmo::service
