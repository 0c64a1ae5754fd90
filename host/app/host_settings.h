#pragma once
// The host's settings, read once at start from the environment (see the README): the page
// settings that the allow-list is derived from, the data folder, a CA bundle, a proxy, in
// development builds a development server, and in test builds the URL opener and a test probe.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmo::host {

inline constexpr char kProductName[] = "velmo";
inline constexpr char kProductVersion[] = "2.0.0";
inline constexpr char kWindowLabel[] = "main";
inline constexpr char kWindowTitle[] = "velmo \u2013 L'enregistrement simplifi\u00e9 pour Free TV";

struct HostSettings {
  std::string applicationId;
  std::string dataDirectory;
  std::string cacheDirectory;
  std::string caBundle;
  std::string proxy;  // empty: none; "system": the environment's; otherwise its address
  std::optional<std::string> pageSettingsText;  // replaces the embedded settings.json
  std::vector<std::string> allowedAddresses;    // the five sites, in their fixed order
  std::string urlOpener;                        // "system" or "record:<file>"
  std::string developmentServer;                // empty: the asset table
  std::string testProbe;                        // script file run in test runs only
  // Development builds only: the certificate of a local test server (the simulator's) that the
  // web view accepts for the loopback sites among the five, so it shows their pictures.
  std::string testServerCertificate;
};

/// Where the folders go by default: the XDG folders on Linux, %LOCALAPPDATA% on Windows.
enum class FolderConvention { xdg, windows };
#ifdef _WIN32
inline constexpr FolderConvention kPlatformFolders = FolderConvention::windows;
#else
inline constexpr FolderConvention kPlatformFolders = FolderConvention::xdg;
#endif

using Environment = std::function<std::optional<std::string>(const std::string& name)>;
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

/// Reads the settings; nothing and `error` set when one is unusable. `embeddedPageSettings` is
/// the settings.json of the asset table.
std::optional<HostSettings> readHostSettings(const Environment& environment,
                                             const FileReader& readFile,
                                             const std::string& embeddedPageSettings,
                                             const std::string& applicationId, std::string* error,
                                             FolderConvention folders = kPlatformFolders);

/// The loopback host names ("localhost", "127.0.0.1", "[::1]") among these site addresses, once
/// each; no other host is ever returned.
std::vector<std::string> loopbackHostsOf(const std::vector<std::string>& addresses);

/// The five allowed sites from the page's settings: operator API, web portal, forwarding proxy,
/// companion site, programme search.
std::optional<std::vector<std::string>> allowedAddressesFromPageSettings(const std::string& json,
                                                                         std::string* error);

}  // namespace velmo::host
