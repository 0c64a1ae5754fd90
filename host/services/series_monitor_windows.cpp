// The Windows monitor: the folder's change notifications (ReadDirectoryChangesW), read with
// overlapped I/O on a thread of its own, which hands each change of the list to the main thread.
// The renewer replaces the list by a move over it, so the folder is watched, not the file. A
// folder that cannot be watched, or a watch that breaks (the folder removed), falls back to a
// look every two seconds.
#include <windows.h>

#include <array>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "services/series_monitor.h"

namespace velmo::host {
namespace {

namespace fs = std::filesystem;

// Changes that could be the list's: created, removed, renamed over, written, resized.
constexpr DWORD kWatched =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class FolderWatch final : public SeriesMonitor {
 public:
  FolderWatch(fs::path file, std::function<void()> changed,
              std::function<void(std::function<void()>)> toMainThread)
      : file_(std::move(file)),
        name_(file_.filename().wstring()),
        changed_(std::move(changed)),
        toMainThread_(std::move(toMainThread)),
        folder_(CreateFileW(file_.parent_path().c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                            nullptr)),
        done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    overlapped_.hEvent = done_.get();
    // The first read is asked for before this returns: a change made right after the monitor
    // exists is then queued for the thread rather than lost.
    watching_ = folder_.valid() && done_.valid() && stop_.valid() && ask();
    if (watching_) thread_ = std::thread([this] { run(); });
  }
  ~FolderWatch() override {
    if (thread_.joinable()) {
      SetEvent(stop_.get());
      thread_.join();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    fallback_.reset();
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool watching() const { return watching_; }

 private:
  bool ask() {
    ResetEvent(done_.get());
    return ReadDirectoryChangesW(folder_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()),
                                 FALSE, kWatched, nullptr, &overlapped_, nullptr) != 0;
  }

  // Whether a batch of notifications names the list. An empty batch means the system's buffer
  // overflowed and the names are lost: it counts as a change (the caller compares revisions).
  bool namesTheList(DWORD size) const {
    if (size == 0) return true;
    std::size_t offset = 0;
    for (;;) {
      if (offset + sizeof(FILE_NOTIFY_INFORMATION) > size) return false;
      const auto* record =
          reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_.data() + offset);
      const int length = static_cast<int>(record->FileNameLength / sizeof(WCHAR));
      // Names compare as the file system does, without case. A short (8.3) name is possible
      // when someone opened the list by it: it may be the list, so it counts too.
      const bool ours =
          CompareStringOrdinal(record->FileName, length, name_.c_str(),
                               static_cast<int>(name_.size()), TRUE) == CSTR_EQUAL ||
          std::wmemchr(record->FileName, L'~', static_cast<std::size_t>(length)) != nullptr;
      if (ours) return true;
      if (record->NextEntryOffset == 0) return false;
      offset += record->NextEntryOffset;
    }
  }

  void run() {
    for (;;) {
      const std::array<HANDLE, 2> events{stop_.get(), done_.get()};
      const DWORD woken = WaitForMultipleObjects(2, events.data(), FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0 + 1) {
        // Stopping (or a wait that cannot go on): the pending read is withdrawn and waited for,
        // since the system writes into this object's buffer until it is.
        CancelIoEx(folder_.get(), &overlapped_);
        DWORD ignored = 0;
        GetOverlappedResult(folder_.get(), &overlapped_, &ignored, TRUE);
        return;
      }
      DWORD size = 0;
      bool read = GetOverlappedResult(folder_.get(), &overlapped_, &size, FALSE) != 0;
      // Too many changes at once for the buffer: the names are lost, the watch goes on.
      if (!read && GetLastError() == ERROR_NOTIFY_ENUM_DIR) {
        read = true;
        size = 0;
      }
      if (!read || namesTheList(size)) toMainThread_(changed_);
      if (!read || !ask()) break;
    }
    // The folder went away or can no longer be read: the list is looked at instead.
    const std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = pollSeriesFile(file_, changed_, toMainThread_);
  }

  fs::path file_;
  std::wstring name_;
  std::function<void()> changed_;
  std::function<void(std::function<void()>)> toMainThread_;
  Handle folder_;
  Handle done_;
  Handle stop_;
  OVERLAPPED overlapped_{};
  // DWORD-aligned, as the system requires; 64 KiB is the most a network folder accepts.
  alignas(DWORD) std::array<unsigned char, 16 * 1024> buffer_{};
  bool watching_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::unique_ptr<SeriesMonitor> fallback_;
};

}  // namespace

std::unique_ptr<SeriesMonitor> monitorSeriesFile(
    const fs::path& file, std::function<void()> changed,
    std::function<void(std::function<void()>)> toMainThread) {
  auto watch = std::make_unique<FolderWatch>(file, changed, toMainThread);
  if (watch->watching()) return watch;
  return pollSeriesFile(file, std::move(changed), std::move(toMainThread));
}

}  // namespace velmo::host
