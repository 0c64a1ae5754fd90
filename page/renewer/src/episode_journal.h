// Episodes learned by a run, kept on disk from the moment each booking is confirmed until the
// list has them: a run killed, a full disk or a lock refused before the write-back would
// otherwise forget them, and the next run would book reruns of episodes the user since deleted.
// One JSON line per episode, appended and flushed to disk; read whole at the next start.
#pragma once

#include <string>

#include "list_write_back.h"

namespace velmo::renewer {

class EpisodeJournal {
 public:
  // The journal of the list at `listPath`: `listPath` + ".journal", beside it.
  explicit EpisodeJournal(const std::string& listPath);

  // What earlier runs journaled and no list took yet. Lines that do not read (a line cut by a
  // crash, a hostile edit) are skipped; a journal too large to be ours reads as empty and says
  // why in `warning`.
  LearnedEpisodes read(std::string& warning) const;

  // Adds one episode and waits until it is on the disk. Empty, or why not (in French).
  std::string append(const std::string& seriesId, const std::string& episode) const;

  // Once the list holds everything journaled: the journal goes. Empty, or why not.
  std::string clear() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmo::renewer
