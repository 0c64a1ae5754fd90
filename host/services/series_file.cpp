#include "services/series_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace velmo::host {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kMaxDepth = 64;
constexpr std::string_view kAbsent = "absent";

// The renewer holds this lock while it reads, merges and replaces the list (milliseconds, no
// network), so the main thread waits for it at most this long before giving up with a message.
constexpr int kLockAttempts = 40;
constexpr auto kLockPause = std::chrono::milliseconds(25);

#ifdef _WIN32
// velmo-renew.exe takes the same lock with LockFileEx over the whole file.
class ListLock {
 public:
  explicit ListLock(const fs::path& path)
      : file_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    for (int attempt = 0; file_ != INVALID_HANDLE_VALUE && attempt < kLockAttempts; ++attempt) {
      OVERLAPPED whole{};
      if (LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole)) {
        held_ = true;
        return;
      }
      if (GetLastError() != ERROR_LOCK_VIOLATION) return;
      std::this_thread::sleep_for(kLockPause);
    }
  }
  ~ListLock() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);  // closing releases the lock
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE file_;
  bool held_ = false;
};

int openExclusive(const fs::path& path) {
  int fd = -1;
  return _wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYRW,
                   _S_IREAD | _S_IWRITE) == 0
             ? fd
             : -1;
}
int writeSome(int fd, const char* data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}
bool flushAndClose(int fd) {
  const bool flushed = _commit(fd) == 0;
  return _close(fd) == 0 && flushed;
}
bool replaceFile(const fs::path& from, const fs::path& to) {
  // Write-through: the move is on the disk when it returns. A reader that opened the list
  // without sharing its deletion (velmo-renew.exe reading it, the C library's way) makes the
  // move fail while it reads, which takes milliseconds: the move is tried again for a while.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    const DWORD why = GetLastError();
    if (attempt == kLockAttempts || (why != ERROR_ACCESS_DENIED && why != ERROR_SHARING_VIOLATION))
      return false;
    std::this_thread::sleep_for(kLockPause);
  }
}
#else
class ListLock {
 public:
  explicit ListLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    for (int attempt = 0; fd_ >= 0 && attempt < kLockAttempts; ++attempt) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      std::this_thread::sleep_for(kLockPause);
    }
  }
  ~ListLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

int openExclusive(const fs::path& path) {
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
}
int writeSome(int fd, const char* data, std::size_t size) {
  return static_cast<int>(::write(fd, data, size));
}
bool flushAndClose(int fd) {
  const bool flushed = ::fsync(fd) == 0;
  return ::close(fd) == 0 && flushed;
}
bool replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  // The new name is on the disk only once its folder is: without this, a power cut after the
  // rename can bring the former list back, deleted series included.
  const int folder = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool synced = ::fsync(folder) == 0;
  return ::close(folder) == 0 && synced;
}
#endif

// A temporary file of its own beside the list, so that two writers never share one and a
// crash leaves the list whole.
bool writeThroughTemporary(const fs::path& target, std::string_view text) {
  std::random_device seed;
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", seed(), seed());
    temporary = target;
    temporary += suffix;
    fd = openExclusive(temporary);
  }
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const int n = writeSome(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = flushAndClose(fd) && ok;
  ok = ok && replaceFile(temporary, target);
  if (!ok) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  }
  return ok;
}

// A name as UTF-8 text: string() would take the ANSI code page on Windows, and throw on a name
// outside it.
std::string utf8Name(const fs::path& name) {
  const std::u8string text = name.u8string();
  return std::string(text.begin(), text.end());
}

bool isAlphanumeric(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

void removeStaleTemporaries(const fs::path& list) {
  const std::string prefix = utf8Name(list.filename()) + ".";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(list.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8Name(it->path().filename());
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view middle = std::string_view(name).substr(prefix.size());
    if (middle.size() <= 4 || middle.substr(middle.size() - 4) != ".tmp") continue;
    middle.remove_suffix(4);
    if ((middle.size() == 6 || middle.size() == 16) && isAlphanumeric(middle))
      stale.push_back(it->path());
  }
  for (const auto& path : stale) fs::remove(path, ec);
}

std::string seriesRevision(const std::optional<std::string>& text) {
  if (!text) return std::string(kAbsent);
  // FNV-1a over the bytes and the length: the page only compares it with what it last saw.
  std::uint64_t hash = 1469598103934665603ULL;
  for (const unsigned char c : *text) hash = (hash ^ c) * 1099511628211ULL;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%016llx-%zu", static_cast<unsigned long long>(hash),
                text->size());
  return buffer;
}

std::optional<std::string> seriesTextRefusal(std::string_view text) {
  if (text.size() > kMaxSeriesFile) return "liste de séries trop volumineuse";
  bool tooDeep = false;
  const json::parser_callback_t limit = [&](int level, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        level > kMaxDepth) {
      tooDeep = true;
    }
    return !tooDeep;
  };
  const json document = json::parse(text.begin(), text.end(), limit, false);
  if (tooDeep) return "liste de séries trop imbriquée";
  if (document.is_discarded()) return "liste de séries illisible (JSON attendu)";
  if (!document.is_object()) return "ce texte n'est pas une liste de séries velmo";
  const auto format = document.find("format");
  const auto plans = document.find("plans");
  if (format == document.end() || *format != "velmo-series" || plans == document.end() ||
      !plans->is_array()) {
    return "ce texte n'est pas une liste de séries velmo";
  }
  return std::nullopt;
}

SeriesFile::SeriesFile(fs::path dataFolder)
    : folder_(std::move(dataFolder)), file_(folder_ / std::string(kSeriesFileName)) {}

SeriesFile::Contents SeriesFile::read() const {
  Contents contents;
  std::error_code failure;
  const auto status = fs::status(file_, failure);
  if (status.type() == fs::file_type::not_found) {
    contents.revision = seriesRevision(std::nullopt);
    return contents;
  }
  const auto size = fs::file_size(file_, failure);
  if (failure || !fs::is_regular_file(status)) {
    contents.error = "la liste de séries du logiciel est illisible";
    return contents;
  }
  if (size > kMaxSeriesFile) {
    contents.error = "la liste de séries du logiciel est trop volumineuse";
    return contents;
  }
  std::ifstream in(file_, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    contents.error = "la liste de séries du logiciel est illisible";
    return contents;
  }
  contents.revision = seriesRevision(text);
  contents.text = std::move(text);
  return contents;
}

SeriesFile::WriteResult SeriesFile::write(std::string_view text,
                                          std::string_view expectedRevision) const {
  WriteResult result;
  if (auto refusal = seriesTextRefusal(text)) {
    result.error = *refusal;
    return result;
  }
  const ListLock lock(fs::path(file_) += ".write.lock");
  if (!lock.held()) {
    result.error = "la liste de séries est occupée par le renouvellement ; réessayez";
    return result;
  }
  removeStaleTemporaries(file_);
  Contents current = read();
  if (!current.error.empty()) {
    result.error = current.error;
    return result;
  }
  if (current.revision != expectedRevision) {
    result.current = std::move(current);
    return result;
  }
  if (!writeThroughTemporary(file_, text)) {
    result.error = "la liste de séries n'a pas pu être écrite sur le disque";
    return result;
  }
  result.written = true;
  result.current.text = std::string(text);
  result.current.revision = seriesRevision(result.current.text);
  return result;
}

}  // namespace velmo::host
