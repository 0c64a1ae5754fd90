#include "atomic_file.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif
#include <filesystem>
#include <system_error>
#include <vector>

#include "native_files.h"

namespace velmo::renewer {

#ifdef _WIN32

bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = pathOf(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // A name of its own ("<name>.XXXXXX.tmp", as on Linux, so either writer's leftovers are known),
  // created only if new: two writers never share a temporary file.
  static constexpr char kLetters[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device seed;
  fs::path temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    std::string suffix = ".";
    for (int i = 0; i < 6; ++i) suffix += kLetters[seed() % (sizeof kLetters - 1)];
    temporary = target;
    temporary += pathOf(suffix + ".tmp");
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    error = "écriture impossible : " + path;
    return false;
  }
  bool ok = writeSyncAndClose(file, text);
  // Write-through: the new name is on the disk when the move returns, so no folder to flush.
  // A reader that opened the file without sharing its deletion (the C library's, the desktop
  // application reading the list) makes the move fail while it reads: milliseconds, so the
  // move is tried again for a while.
  for (int attempt = 0; ok; ++attempt) {
    if (MoveFileExW(temporary.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      break;
    const DWORD why = GetLastError();
    ok = attempt < 40 && (why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION);
    if (ok) Sleep(25);
  }
  if (!ok) {
    DeleteFileW(temporary.c_str());
    error = "écriture impossible : " + path;
    return false;
  }
  return true;
}

#else

bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  std::string temporary = target.string() + ".XXXXXX.tmp";
  const int fd = ::mkstemps(temporary.data(), 4);
  if (fd < 0) {
    error = "écriture impossible : " + path;
    return false;
  }
  const bool owned = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  bool ok = writeSyncAndClose(fd, owned ? text : std::string()) && owned;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    error = "écriture impossible : " + path;
    return false;
  }
  return syncFolderOf(path, error);
}

#endif

namespace {

bool isTemporaryOf(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() + 1 || name.compare(0, base.size() + 1, base + ".") != 0)
    return false;
  std::string middle = name.substr(base.size() + 1);
  // A name without ".tmp" could be the user's own copy ("series.json.backup"): it stays.
  if (middle.size() <= 4 || middle.compare(middle.size() - 4, 4, ".tmp") != 0) return false;
  middle.resize(middle.size() - 4);
  if (middle.size() != 6 && middle.size() != 16) return false;
  for (const char c : middle)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

void removeStaleTemporaries(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target = pathOf(path);
  const std::string base = textOf(target.filename());
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (isTemporaryOf(textOf(it->path().filename()), base) && it->is_regular_file(ec))
      stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

#ifdef _WIN32

bool syncFolderOf(const std::string&, std::string&) {
  // Windows flushes a name with the write-through move or the file's own flush.
  return true;
}

#else

bool syncFolderOf(const std::string& path, std::string& error) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string folder = parent.empty() ? "." : parent.string();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) error = "dossier impossible à synchroniser : " + folder;
  return ok;
}

#endif

}  // namespace velmo::renewer
