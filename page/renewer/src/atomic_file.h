// Files the renewer replaces whole: the state, the calendar, the series list.
#pragma once

#include <string>

namespace velmo::renewer {

// Writes `text` to a temporary file of its own beside `path` (mode 0600) and renames it over
// `path`: a crash never leaves half a file, and two writers never share a temporary file.
bool writeAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace velmo::renewer
