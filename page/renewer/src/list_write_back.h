// What a run learned goes back into the series list it read, which the page also writes: the
// episodes it booked for new-episodes-only series and the outcome of the run, which the page
// shows. The list is re-read under its write lock and merged, never overwritten from memory, so
// a series the page added, changed or deleted during the run stays as the page left it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "renewal.h"

namespace velmo::renewer {

// {"at", "ok", "booked", "deleted", "failed", "failures"}: the run as the page tells it.
Json lastRunJson(const Report& report);

// Episodes learned, by series id.
using LearnedEpisodes = std::map<std::string, std::vector<std::string>>;
LearnedEpisodes learnedEpisodes(const Report& report);

struct MergedList {
  std::string text;
  std::string error;  // the current text is not a list to merge into; nothing is to be written
};
// `current` with the learned episodes added to the series still in it and `lastRun` set; every
// other member, known or not, is kept as it is.
MergedList mergeRunIntoList(std::string_view current, const LearnedEpisodes& learned,
                            const Json& lastRun);

// Takes `path` + ".write.lock" (the lock the desktop application takes to write the list), reads
// the list again, merges and replaces it through a temporary file. Empty, or why not. The
// application holds that lock only while it replaces the file; one that keeps it longer than
// `lockWait` (hung, say) is given up on, and the episode journal keeps the run's episodes.
std::string writeBackToList(const std::string& path, const LearnedEpisodes& learned,
                            const Json& lastRun,
                            std::chrono::milliseconds lockWait = std::chrono::seconds(20));

}  // namespace velmo::renewer
