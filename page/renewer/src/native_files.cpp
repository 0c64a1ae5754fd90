#include "native_files.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#ifdef _WIN32
// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "atomic_file.h"

namespace velmo::renewer {

namespace fs = std::filesystem;

fs::path pathOf(const std::string& utf8) {
  // From char8_t the library decodes UTF-8 on every system; from char it would take the ANSI
  // code page on Windows.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32

namespace {

HANDLE openForLock(const std::string& path) {
  std::error_code ec;
  const fs::path target = pathOf(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // Shared for every access: the lock is LockFileEx's, not the sharing mode's, so a reader or
  // the other writer opening the file never fails where it would on Linux.
  return CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

FileLock::FileLock(const std::string& path, Wait wait) {
  const HANDLE file = openForLock(path);
  if (file == INVALID_HANDLE_VALUE) return;
  handle_ = file;
  open_ = true;
  OVERLAPPED whole{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK;
  if (wait == Wait::kNo) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  if (LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
    state_ = State::kHeld;
    return;
  }
  state_ = GetLastError() == ERROR_LOCK_VIOLATION ? State::kBusy : State::kFailed;
  CloseHandle(file);
  handle_ = nullptr;
  open_ = false;
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (open_) CloseHandle(static_cast<HANDLE>(handle_));
}

std::string appendDurably(const std::string& path, const std::string& text) {
  const fs::path target = pathOf(path);
  const HANDLE file = CreateFileW(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "impossible à ouvrir : " + path;
  // On Windows the new name is on the disk with the file's own metadata.
  return writeSyncAndClose(file, text) ? std::string() : "non écrit : " + path;
}

bool writeSyncAndClose(NativeFile file, const std::string& text) {
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    ok = WriteFile(file, text.data() + done, chunk, &written, nullptr) && written > 0;
    done += written;
  }
  ok = FlushFileBuffers(file) && ok;
  return CloseHandle(file) && ok;
}

bool removeFile(const std::string& path) {
  const fs::path target = pathOf(path);
  if (DeleteFileW(target.c_str())) return true;
  const DWORD why = GetLastError();
  return why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND;
}

std::optional<std::string> localApplicationData() {
  PWSTR folder = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)))
    out = textOf(fs::path(folder));
  CoTaskMemFree(folder);
  return out;
}

#else

FileLock::FileLock(const std::string& path, Wait wait) {
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;
  handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
  open_ = true;
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | (wait == Wait::kNo ? LOCK_NB : 0));
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    state_ = State::kHeld;
    return;
  }
  state_ = errno == EWOULDBLOCK ? State::kBusy : State::kFailed;
  ::close(fd);
  open_ = false;
}

FileLock::~FileLock() {
  if (open_) ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(handle_)));
}

bool writeSyncAndClose(NativeFile fd, const std::string& text) {
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

std::string appendDurably(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return "impossible à ouvrir : " + path;
  if (!writeSyncAndClose(fd, text)) return "non écrit : " + path;
  // The first line also needs the file's name in its folder to survive a power cut.
  std::string ignored;
  return syncFolderOf(path, ignored) ? std::string() : "non écrit : " + path;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

std::optional<std::string> localApplicationData() { return std::nullopt; }

#endif

void FileLock::keepUntilExit() { open_ = false; }

}  // namespace velmo::renewer
