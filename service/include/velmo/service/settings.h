// The service's settings, read from one settings file (KEY=VALUE lines). Nothing here has a
// built-in address or credential: those come from the file or, for the database, from the
// environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmo/mail/mailer.h"
#include "velmo/mail/templates.h"
#include "velmo/service/store.h"

namespace velmo::service {

struct DatabaseSettings {
  Backend backend = Backend::sqlite;
  // MariaDB: the five values named MYSQL_HOTE, MYSQL_PORT, MYSQL_UTILISATEUR, MYSQL_PASSWORD
  // and MYSQL_NOM_BD. "localhost" means the local Unix socket to the driver.
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string name;
  // MariaDB over TLS, the server's certificate checked against `tlsCaFile` (the system's store
  // when empty) and its name against `host`.
  bool tls = false;
  std::filesystem::path tlsCaFile;
  // SQLite: the database file.
  std::filesystem::path sqliteFile;
};

struct Settings {
  DatabaseSettings database;

  std::string endpointPath = "/api/velmo";
  std::string listenAddress = "127.0.0.1";
  int listenPort = 7400;
  // Threads that run the endpoint's actions (each holds a database connection while it works).
  // Connections themselves hold no thread: idle or slow clients cost only memory.
  int httpThreads = 16;
  // Time a client has to send a request line and its headers, and the most time an idle
  // keep-alive connection stays open.
  int headerSeconds = 10;
  // Open connections beyond this are closed at once.
  int maxConnections = 10000;
  // Behind a reverse proxy on this machine: the request header that carries the client's
  // address (such as X-Real-IP). Read only from connections that come from a loopback address.
  std::string clientAddressHeader;
  // Proxies on other hosts whose client-address header is believed too: addresses or
  // networks (192.0.2.10, 2001:db8::/48). Loopback peers are always believed.
  std::vector<std::string> trustedProxies;
  // Endpoint requests waiting for a worker beyond this are answered 503 with Retry-After.
  int actionQueue = 256;
  // Verification codes mailed in an hour, to all addresses together.
  int codeMailsPerHour = 1000;
  // Threads that hand the outbox's mail to the relay.
  int mailSenders = 4;
  // Mails that may wait in the outbox (all instances together); beyond, a request that would
  // mail is refused.
  int outboxLimit = 10000;
  // After a stop, the senders go on sending for at most this long, then leave the rest in the
  // outbox.
  int mailDrainSeconds = 15;
  // Largest request body accepted, in bytes.
  std::size_t payloadLimit = 1 << 20;
  // Origins (scheme://host[:port]) allowed to call the endpoint from another site, such as the
  // page's development server. Empty: same origin only.
  std::vector<std::string> corsOrigins;

  // The page build served at the site's root, and the folder of the update feed and installer.
  std::filesystem::path siteDir = "page/dist";
  std::filesystem::path windowsDir;

  mail::MailSettings mail;
  mail::SiteSettings site;
  std::string developerAddress;
  // The outside JSON store that receives `_error_log` reports (a full URL).
  std::string errorStoreUrl;

  // The zone whose calendar date decides which reminders are due.
  std::string reminderTimeZone = "Europe/Paris";

  // The file these settings came from: never served by the web site.
  std::filesystem::path settingsFile;
};

// Reads one environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string&)>;
Environment processEnvironment();

struct SettingsResult {
  std::optional<Settings> settings;
  std::string error;  // French-free, for the operator's log; never holds a value.
};

// The file's database values are used unless MYSQL_HOTE is already set in the environment, in
// which case all five come from the environment. Unknown keys and malformed lines are errors
// (a mistyped key would otherwise silently keep a default).
SettingsResult loadSettings(const std::filesystem::path& file, const Environment& environment);
SettingsResult parseSettings(const std::string& text, const Environment& environment);

}  // namespace velmo::service
