// The few file-system calls the renewer makes that differ between POSIX and Windows: paths kept
// as UTF-8 text and opened through the wide API on Windows (a profile folder named « Zoé » is
// not in every code page), the kernel's whole-file locks, and appends that reach the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmo::renewer {

// A UTF-8 path as the system's own (on Windows, UTF-16: never the ANSI code page).
std::filesystem::path pathOf(const std::string& utf8);
// And back to UTF-8 text, for messages and for the settings.
std::string textOf(const std::filesystem::path& path);

// An exclusive lock on a whole file, created if need be, held until the object goes or the
// process ends (the kernel releases it however the process ends).
class FileLock {
 public:
  enum class Wait : std::uint8_t { kNo, kYes };
  enum class State : std::uint8_t { kHeld, kBusy, kFailed };
  FileLock(const std::string& path, Wait wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  State state() const { return state_; }
  bool held() const { return state_ == State::kHeld; }
  // Keeps the lock until the process ends, whatever happens to this object.
  void keepUntilExit();

 private:
  void* handle_ = nullptr;  // HANDLE on Windows, the descriptor (as intptr) elsewhere
  bool open_ = false;
  State state_ = State::kFailed;
};

// An open file as the system names it: a HANDLE on Windows, a descriptor elsewhere.
#ifdef _WIN32
using NativeFile = void*;
#else
using NativeFile = int;
#endif

// Writes all of `text` to `file`, waits until it is on the disk and closes the file (closed
// whatever happens); false when any of it failed.
bool writeSyncAndClose(NativeFile file, const std::string& text);

// Appends `text` to `path` (created owner-only if need be) and waits until it is on the disk.
// Empty, or why not (in French).
std::string appendDurably(const std::string& path, const std::string& text);

// Removes `path`; true when it is gone (or was never there).
bool removeFile(const std::string& path);

// The user's local application data folder (Windows), as UTF-8; nothing elsewhere or when the
// system does not tell it.
std::optional<std::string> localApplicationData();

}  // namespace velmo::renewer
