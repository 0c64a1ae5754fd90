/*
 * Keeps a file of JSON lines, each pairing a series with an episode, next to the series list.
 * append adds a line durably, read folds the lines back into episode keys grouped by series, and
 * clear removes the file. The object holds only the path, so each call works on the file as it is
 * on disk.
 */
#include "episode_journal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "atomic_file.h"
#include "native_files.h"
#include "velmo/js/json.h"

namespace velmo::renewer {
namespace {

// Far more than any run learns (500 series of at most 200 episodes of short keys).
constexpr std::uintmax_t kMaxJournalBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxKeyBytes = 600;

}  // namespace

EpisodeJournal::EpisodeJournal(const std::string& listPath) : path_(listPath + ".journal") {}

LearnedEpisodes EpisodeJournal::read(std::string& warning) const {
  LearnedEpisodes out;
  std::error_code ec;
  const auto size = std::filesystem::file_size(pathOf(path_), ec);
  if (ec) return out;  // no journal: the last run wrote its list back
  // Exactly 8388608 bytes is still read; one more and the file is ignored, though left in place.
  if (size > kMaxJournalBytes) {
    warning = "journal des épisodes trop volumineux, ignoré : " + path_;
    return out;
  }
  std::ifstream in(pathOf(path_), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto entry = velmo::js::parseJson(line);
    if (!entry) continue;
    const auto series = velmo::js::textAt(velmo::js::member(*entry, "series"));
    const auto episode = velmo::js::textAt(velmo::js::member(*entry, "episode"));
    if (!series || !episode || series->empty() || episode->empty() ||
        episode->size() > kMaxKeyBytes)
      continue;
    // Reached only once both keys pass the checks, so a rejected line never creates an empty
    // series entry.
    auto& keys = out[*series];
    // Repeats are dropped and first-seen order kept: a, b, a gives a, b.
    if (std::find(keys.begin(), keys.end(), *episode) == keys.end()) keys.push_back(*episode);
  }
  return out;
}

std::string EpisodeJournal::append(const std::string& seriesId, const std::string& episode) const {
  const std::string line =
      velmo::js::dumpJson(Json{{"series", seriesId}, {"episode", episode}}) + "\n";
  // An empty result means success and is passed on without the prefix, since callers test for
  // emptiness.
  const std::string why = appendDurably(path_, line);
  return why.empty() ? why : "journal des épisodes " + why;
}

std::string EpisodeJournal::clear() const {
  if (!removeFile(path_)) return "journal des épisodes impossible à effacer : " + path_;
  std::string error;
  syncFolderOf(path_, error);  // a journal that comes back is merged again: harmless
  return {};
}

}  // namespace velmo::renewer
