#pragma once
// Tells the main thread when the series list may have changed on disk (velmo-renew ended a run,
// a person replaced it): a GIO file monitor on Linux, the folder's change notifications on
// Windows, and where neither can be had a cheap look at its size and time every two seconds.
// Extra calls are harmless: the caller compares revisions.
#include <filesystem>
#include <functional>
#include <memory>

namespace velmo::host {

class SeriesMonitor {
 public:
  virtual ~SeriesMonitor() = default;
};

/// Runs `changed` on the main thread after a change of `file` (its folder is watched, so a
/// rename over it counts). `toMainThread` hands a task to the main thread (monitors whose events
/// arrive elsewhere use it). Nothing when no monitor can be made; the page then sees the
/// renewer's runs at its next start.
std::unique_ptr<SeriesMonitor> monitorSeriesFile(
    const std::filesystem::path& file, std::function<void()> changed,
    std::function<void(std::function<void()>)> toMainThread);

/// The fallback: a look at the list's size and modification time every two seconds, from a
/// thread of its own. It misses a replacement of the same size and time, and is late.
std::unique_ptr<SeriesMonitor> pollSeriesFile(
    const std::filesystem::path& file, std::function<void()> changed,
    std::function<void(std::function<void()>)> toMainThread);

}  // namespace velmo::host
