#pragma once
// Which addresses the host hands to the system's default handler: a mail, telephone or web
// address whose scheme is followed by at least one word character and one more character.
// Anything else (file:, javascript:, custom schemes that would start programs) is refused.
#include <functional>
#include <string>
#include <string_view>

namespace velmo::host {

bool isOpenableAddress(std::string_view address);

/// Where accepted addresses go: the system's default handler, or a test recorder.
using UrlOpener = std::function<void(const std::string& address)>;

/// An opener that appends each address as one line to a file instead of launching anything.
UrlOpener recordingOpener(std::string file);

}  // namespace velmo::host
