// The Linux monitor: GIO's directory monitor (inotify), whose events arrive on the main loop of
// the thread that made it, the GTK main thread.
#include <gio/gio.h>

#include "services/series_monitor.h"

namespace velmo::host {
namespace {

class GioSeriesMonitor final : public SeriesMonitor {
 public:
  GioSeriesMonitor(GFileMonitor* monitor, std::string name, std::function<void()> changed)
      : monitor_(monitor), name_(std::move(name)), changed_(std::move(changed)) {
    handler_ =
        g_signal_connect(monitor_, "changed", G_CALLBACK(&GioSeriesMonitor::onChanged), this);
  }
  ~GioSeriesMonitor() override {
    g_signal_handler_disconnect(monitor_, handler_);
    g_file_monitor_cancel(monitor_);
    g_object_unref(monitor_);
  }
  GioSeriesMonitor(const GioSeriesMonitor&) = delete;
  GioSeriesMonitor& operator=(const GioSeriesMonitor&) = delete;

 private:
  static bool names(GFile* file, const std::string& name) {
    if (!file) return false;
    char* base = g_file_get_basename(file);
    const bool same = base && name == base;
    g_free(base);
    return same;
  }

  static void onChanged(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event,
                        gpointer self) {
    auto* me = static_cast<GioSeriesMonitor*>(self);
    const bool ours = names(file, me->name_) || names(other, me->name_);
    const bool meaningful =
        event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || event == G_FILE_MONITOR_EVENT_CREATED ||
        event == G_FILE_MONITOR_EVENT_DELETED || event == G_FILE_MONITOR_EVENT_MOVED_IN ||
        event == G_FILE_MONITOR_EVENT_RENAMED || event == G_FILE_MONITOR_EVENT_MOVED;
    if (ours && meaningful) me->changed_();
  }

  GFileMonitor* monitor_;
  std::string name_;
  std::function<void()> changed_;
  gulong handler_ = 0;
};

}  // namespace

std::unique_ptr<SeriesMonitor> monitorSeriesFile(const std::filesystem::path& file,
                                                 std::function<void()> changed,
                                                 std::function<void(std::function<void()>)>) {
  GFile* folder = g_file_new_for_path(file.parent_path().c_str());
  GError* error = nullptr;
  GFileMonitor* monitor =
      g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
  g_object_unref(folder);
  if (!monitor) {
    if (error) g_error_free(error);
    return nullptr;
  }
  return std::make_unique<GioSeriesMonitor>(monitor, file.filename().string(), std::move(changed));
}

}  // namespace velmo::host
