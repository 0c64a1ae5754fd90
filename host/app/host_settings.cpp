/*
 * Turns environment variables, a file reader and the embedded page settings into one HostSettings,
 * or nothing plus an error text at the first unusable value. Folders are settled first, then the
 * CA bundle and proxy, then the five site addresses, which come either straight from a variable or
 * from the page settings JSON. Environment and files are reached through the passed-in functions,
 * so both folder conventions can be run on any platform. A separate helper later picks the
 * loopback hosts out of those addresses.
 */
#include "app/host_settings.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace velmo::host {

std::optional<std::vector<std::string>> allowedAddressesFromPageSettings(const std::string& text,
                                                                         std::string* error) {
  // With exceptions off, malformed text gives a discarded value, which is not an object either, so
  // bad JSON and a bare array end in the same error.
  const auto settings = nlohmann::json::parse(text, nullptr, false);
  if (!settings.is_object()) {
    if (error) *error = "the page settings are not a JSON object";
    return std::nullopt;
  }
  std::vector<std::string> addresses;
  // The order of the keys fixes the order of the result. One missing, non-string or empty entry
  // fails the whole call, so a caller gets five addresses or none.
  for (const char* key : {"operatorApiBase", "portalAddress", "proxyAddress", "companionSite",
                          "programmeSearchAddress"}) {
    const auto value = settings.find(key);
    if (value == settings.end() || !value->is_string() ||
        value->get_ref<const std::string&>().empty()) {
      if (error) *error = std::string("the page settings lack ") + key;
      return std::nullopt;
    }
    addresses.push_back(value->get<std::string>());
  }
  return addresses;
}

namespace {

// Splits at commas, trims spaces (not tabs) and drops empty items: "a, b,," gives "a" and "b".
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The bound includes size() because a trailing comma leaves start there; substr accepts that
  // position and yields an empty item, which is dropped.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

std::optional<HostSettings> readHostSettings(const Environment& environment,
                                             const FileReader& readFile,
                                             const std::string& embeddedPageSettings,
                                             const std::string& applicationId, std::string* error,
                                             FolderConvention folders) {
  HostSettings settings;
  settings.applicationId = applicationId;
  // Unset and empty variables are the same from here on: both read as "".
  const auto value = [&](const char* name) { return environment(name).value_or(""); };

  // An explicit data folder is used as given; the application id is appended only to the default
  // locations.
  settings.dataDirectory = value("VELMO_HOST_DATA_DIR");
  if (folders == FolderConvention::windows) {
    // One folder for everything the web view and the host keep, under the user's local
    // application data (not roaming: web view caches do not belong on a network profile).
    if (settings.dataDirectory.empty()) {
      const std::string local = value("LOCALAPPDATA");
      if (local.empty()) {
        if (error) *error = "no data folder: set LOCALAPPDATA or VELMO_HOST_DATA_DIR";
        return std::nullopt;
      }
      settings.dataDirectory = local + "\\" + applicationId;
    }
    settings.cacheDirectory = settings.dataDirectory;
  } else {
    std::string dataHome = value("XDG_DATA_HOME");
    std::string cacheHome = value("XDG_CACHE_HOME");
    const std::string home = value("HOME");
    // The HOME test keeps an empty HOME from producing "/.local/share" at the root of the file
    // system.
    if (dataHome.empty() && !home.empty()) dataHome = home + "/.local/share";
    if (cacheHome.empty() && !home.empty()) cacheHome = home + "/.cache";
    if (settings.dataDirectory.empty()) {
      if (dataHome.empty()) {
        if (error) *error = "no data folder: set HOME, XDG_DATA_HOME or VELMO_HOST_DATA_DIR";
        return std::nullopt;
      }
      settings.dataDirectory = dataHome + "/" + applicationId;
    }
    // An explicit data folder takes the cache along, even if XDG_CACHE_HOME is set. With only
    // HOME=/home/a and id x, data goes to /home/a/.local/share/x and cache to /home/a/.cache/x.
    settings.cacheDirectory = cacheHome.empty() || !value("VELMO_HOST_DATA_DIR").empty()
                                  ? settings.dataDirectory + "/cache"
                                  : cacheHome + "/" + applicationId;
  }

  settings.caBundle = value("VELMO_HOST_CA_BUNDLE");
  // The file is read only to prove that it can be; the setting keeps the path, and the content is
  // dropped.
  if (!settings.caBundle.empty() && !readFile(settings.caBundle)) {
    if (error) *error = "the CA bundle cannot be read: " + settings.caBundle;
    return std::nullopt;
  }

  settings.proxy = value("VELMO_HOST_PROXY");

  std::string pageSettings = embeddedPageSettings;
  if (const std::string path = value("VELMO_HOST_PAGE_SETTINGS"); !path.empty()) {
    const auto text = readFile(path);
    if (!text) {
      if (error) *error = "the page settings cannot be read: " + path;
      return std::nullopt;
    }
    // Kept only when a file replaces the embedded settings, since the start-up code serves this
    // text as /settings.json whenever it is present.
    settings.pageSettingsText = *text;
    pageSettings = *text;
  }
  // An explicit list wins over the page settings, which are then not parsed here, though a
  // replacement text is still kept for serving.
  if (const std::string list = value("VELMO_HOST_ALLOWED_SITES"); !list.empty()) {
    settings.allowedAddresses = splitList(list);
    // Counted after empty items are dropped, so "a,b,c,d," fails with four.
    if (settings.allowedAddresses.size() != 5) {
      if (error) *error = "VELMO_HOST_ALLOWED_SITES needs exactly five addresses";
      return std::nullopt;
    }
  } else {
    auto derived = allowedAddressesFromPageSettings(pageSettings, error);
    if (!derived) return std::nullopt;
    settings.allowedAddresses = std::move(*derived);
  }

  settings.urlOpener = "system";
#ifdef VELMO_HOST_TEST_HOOKS
  if (const std::string opener = value("VELMO_HOST_URL_OPENER"); !opener.empty()) {
    settings.urlOpener = opener;
  }
#endif
  // "record:" is seven characters long, so a size of exactly 7 means that no file name follows.
  // Start-up cuts off that prefix and uses the rest.
  if (settings.urlOpener != "system" &&
      (!settings.urlOpener.starts_with("record:") || settings.urlOpener.size() == 7)) {
    if (error) *error = "VELMO_HOST_URL_OPENER must be system or record:<file>";
    return std::nullopt;
  }
#ifdef VELMO_HOST_DEVELOPMENT
  settings.developmentServer = value("VELMO_HOST_DEV_SERVER");
#endif
#ifdef VELMO_HOST_TEST_HOOKS
  settings.testProbe = value("VELMO_HOST_TEST_PROBE");
#endif
#ifndef VELMO_HOST_PACKAGE
  settings.testServerCertificate = value("VELMO_HOST_TEST_SERVER_CERT");
  if (!settings.testServerCertificate.empty() && !readFile(settings.testServerCertificate)) {
    if (error)
      *error = "the test server certificate cannot be read: " + settings.testServerCertificate;
    return std::nullopt;
  }
#endif
  return settings;
}

std::vector<std::string> loopbackHostsOf(const std::vector<std::string>& addresses) {
  std::vector<std::string> hosts;
  for (const auto& address : addresses) {
    const auto schemeEnd = address.find("://");
    if (schemeEnd == std::string::npos) continue;
    const std::string rest = address.substr(schemeEnd + 3);
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string::npos) continue;
    std::string host = authority;
    if (host.starts_with("[")) {
      // An IPv6 literal has colons of its own, so it is cut after the bracket: "[::1]:8443" gives
      // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host becomes empty, which
      // matches nothing.
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (loopback && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
      hosts.push_back(host);
    }
  }
  return hosts;
}

}  // namespace velmo::host
