#pragma once
// The saved series list the page shares with velmo-renew: one file of fixed name in the host's
// data folder, read and replaced here (the bridge operations are in series_file_service.h).
// A text is written only when it is a velmo-series JSON object of bounded size, through a
// temporary file of its own renamed over the list, under the lock the renewer takes for its own
// write, so neither ever overwrites what it has not seen. These calls block (a lock wait of up to
// a second, an fsync): they run off the main thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::host {

/// The renewer reads at most this much; a larger list would be one it refuses.
inline constexpr std::size_t kMaxSeriesFile = 4 * 1024 * 1024;
inline constexpr std::string_view kSeriesFileName = "series.json";

class SeriesFile {
 public:
  explicit SeriesFile(std::filesystem::path dataFolder);

  struct Contents {
    std::optional<std::string> text;  // nothing when there is no list yet
    std::string revision;             // "absent", or a digest of the text
    std::string error;                // set when the file exists but cannot be read
  };
  Contents read() const;

  struct WriteResult {
    bool written = false;
    Contents current;   // after the write, or the file as it is when it changed meanwhile
    std::string error;  // a refusal or a failure, in French; nothing was written
  };
  /// Replaces the list with `text` if the file is still at `expectedRevision`.
  WriteResult write(std::string_view text, std::string_view expectedRevision) const;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

/// A digest of a list's text; equal texts, equal revisions.
std::string seriesRevision(const std::optional<std::string>& text);

/// Removes what crashed writes of `list` left beside it: temporary files of this host
/// ("<name>.<16 hex>.tmp") and of velmo-renew ("<name>.XXXXXX.tmp"). A name without ".tmp"
/// could be the user's own copy ("series.json.backup"): it stays.
/// Only under the list's write lock, when no write is under way.
void removeStaleTemporaries(const std::filesystem::path& list);

/// Why `text` may not become the list, or nothing when it may.
std::optional<std::string> seriesTextRefusal(std::string_view text);

}  // namespace velmo::host
