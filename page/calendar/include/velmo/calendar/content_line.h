// The two lexical rules every iCalendar writer must get right, kept apart so they can be tested
// on their own: escaping of text values, and folding of long lines.
#pragma once

#include <string>
#include <string_view>

namespace velmo::calendar {

// A TEXT value: backslash, semicolon and comma escaped, line breaks written as "\n", other
// control characters dropped (they are not allowed in a value) and invalid UTF-8 replaced by
// U+FFFD, so that a title from a peer can never break the file.
std::string escapeText(std::string_view text);

// One content line, folded so that no physical line exceeds 75 octets (without its CRLF), never
// inside a UTF-8 sequence, each line ended by CRLF. The line itself must hold no CR or LF.
std::string foldLine(std::string_view line);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace velmo::calendar
