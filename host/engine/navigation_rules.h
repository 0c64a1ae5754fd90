#pragma once
// Where the window may go. The main frame keeps to the application origin whatever a document
// does (a plain link, a redirect, a script assigning `location`); a link the user clicks may
// leave for the system's default handler when URL opening accepts its address. Kept apart from
// the toolkit so the rules are tested without a display.
#include <string>
#include <string_view>

namespace velmo::host {

/// "scheme://host[:port]" of an absolute address; empty when the address has no authority
/// (about:, data:, mailto: …). The scheme is in lower case, and so is the host of the web's own
/// schemes (http, https, ws, wss, ftp, file); the host of any other scheme is kept as written,
/// as the web view keeps it, so "velmo://APP" is another origin than "velmo://app".
std::string originOf(std::string_view url);

/// True when `url` is a document of `origin` (same scheme, host and port, compared exactly).
bool belongsToOrigin(std::string_view url, std::string_view origin);

/// A blob the application origin made itself (an export the page hands over for saving).
bool isOwnBlob(std::string_view url, std::string_view origin);

enum class NavigationVerdict {
  kFollow,       // a document of the application (or an empty frame document)
  kOpenOutside,  // a link the user clicked: the default handler takes it instead
  kRefuse,       // everything else stays where it is, in any frame: the page has no frame of
                 // another origin, so none may load (the body tokens are not the only barrier)
};

/// The verdict for one navigation request of any frame. `userClickedLink` is true only for a
/// link activated by the user (not a script, not a redirect).
NavigationVerdict decideNavigation(std::string_view url, std::string_view appOrigin,
                                   bool userClickedLink);

/// Whether the main frame may show the answer from `url` (checked once the answer is in, when
/// the frame is known).
bool mainFrameMayShow(std::string_view url, std::string_view appOrigin);

}  // namespace velmo::host
