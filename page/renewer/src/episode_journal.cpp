#include "episode_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "atomic_file.h"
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
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) return out;  // no journal: the last run wrote its list back
  if (size > kMaxJournalBytes) {
    warning = "journal des épisodes trop volumineux, ignoré : " + path_;
    return out;
  }
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto entry = velmo::js::parseJson(line);
    if (!entry) continue;
    const auto series = velmo::js::textAt(velmo::js::member(*entry, "series"));
    const auto episode = velmo::js::textAt(velmo::js::member(*entry, "episode"));
    if (!series || !episode || series->empty() || episode->empty() ||
        episode->size() > kMaxKeyBytes)
      continue;
    auto& keys = out[*series];
    if (std::find(keys.begin(), keys.end(), *episode) == keys.end()) keys.push_back(*episode);
  }
  return out;
}

std::string EpisodeJournal::append(const std::string& seriesId, const std::string& episode) const {
  const std::string line =
      velmo::js::dumpJson(Json{{"series", seriesId}, {"episode", episode}}) + "\n";
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return "journal des épisodes impossible à ouvrir : " + path_;
  bool ok = true;
  for (std::size_t done = 0; ok && done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // The first line also needs the journal's name in its folder to survive a power cut.
  std::string error;
  if (ok && !syncFolderOf(path_, error)) return error;
  return ok ? std::string() : "journal des épisodes non écrit : " + path_;
}

std::string EpisodeJournal::clear() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return "journal des épisodes impossible à effacer : " + path_;
  std::string error;
  syncFolderOf(path_, error);  // a journal that comes back is merged again: harmless
  return {};
}

}  // namespace velmo::renewer
