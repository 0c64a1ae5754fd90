#pragma once
// Where the window may go. The main frame keeps to the application origin whatever a document
// does (a plain link, a redirect, a script assigning `location`); a link the user clicks may
// leave for the system's default handler when URL opening accepts its address. Kept apart from
// the toolkit so the rules are tested without a display.
#include <string>
#include <string_view>

namespace velmo::host {

/// "scheme://host[:port]" of an absolute address, scheme and host in lower case; empty when the
/// address has no authority (about:, data:, mailto: …).
std::string originOf(std::string_view url);

/// True when `url` is a document of `origin` (same scheme, host and port).
bool belongsToOrigin(std::string_view url, std::string_view origin);

/// A blob the application origin made itself (an export the page hands over for saving).
bool isOwnBlob(std::string_view url, std::string_view origin);

enum class NavigationVerdict {
  kFollow,         // a document of the application (or an empty frame document)
  kFollowInFrame,  // web content: a frame may show it, the main frame never will
  kOpenOutside,    // a link the user clicked: the default handler takes it instead
  kRefuse,         // everything else stays where it is
};

/// The verdict for one navigation request of any frame. `userClickedLink` is true only for a
/// link activated by the user (not a script, not a redirect).
NavigationVerdict decideNavigation(std::string_view url, std::string_view appOrigin,
                                   bool userClickedLink);

/// Whether the main frame may show the answer from `url` (checked once the answer is in, when
/// the frame is known).
bool mainFrameMayShow(std::string_view url, std::string_view appOrigin);

}  // namespace velmo::host
