// Files the renewer replaces whole: the state, the calendar, the series list.
#pragma once

#include <string>

namespace velmo::renewer {

// Writes `text` to a temporary file of its own beside `path` (mode 0600) and renames it over
// `path`: a crash never leaves half a file, and two writers never share a temporary file.
// The rename is flushed too (the folder is synced): a power cut after it never brings the old
// file back.
bool writeAtomically(const std::string& path, const std::string& text, std::string& error);

// Removes the temporary files a crashed write of `path` left beside it, by either writer of the
// series list ("<name>.XXXXXX.tmp", "<name>.<16 hex>.tmp"). Only under the list's write lock,
// when no write is under way.
void removeStaleTemporaries(const std::string& path);

// Flushes the folder holding `path`, so that a name just created, renamed or removed there
// survives a power cut. False (and `error` says why) when it could not be.
bool syncFolderOf(const std::string& path, std::string& error);

}  // namespace velmo::renewer
