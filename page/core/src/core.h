// The whole of the page's view model: the runtime, the settings, and one object per feature.
// Each entry point of App runs through here; the flush runs every feature's watcher until
// nothing changes, and the snapshot is marked for rewriting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "features/channels.h"
#include "features/dialogs.h"
#include "features/execution.h"
#include "features/guide.h"
#include "features/plan.h"
#include "features/recordings.h"
#include "features/reminders.h"
#include "features/renew.h"
#include "features/renewal_schedule.h"
#include "features/search.h"
#include "features/series.h"
#include "features/session.h"
#include "runtime/runtime.h"
#include "snapshot/snapshot_writer.h"
#include "velmo/core/app.h"

namespace velmo::core {

class Core {
 public:
  Core(Ports& ports, Settings settings);
  ~Core();

  void start();
  void command(std::string_view name, std::string_view argsJson);
  void httpCompleted(std::uint32_t id, int status, std::string_view body);
  void httpFailed(std::uint32_t id, std::string_view reason);
  void timerFired(std::uint32_t id);
  // The snapshot is brought up to date when it is read, not after every event: events that
  // come in a burst (a guide answer and the searches it starts) then cost one rewrite.
  const std::string& snapshotJson();
  std::string takeSnapshotChanges();

  // The current instant from the clock port, kept within the years the formats can show.
  time::Instant now();

  // Steps back: clears the named levels and every level below them.
  void reset(const std::vector<std::string>& levels);

  const Settings settings;
  Runtime runtime;
  Dialogs dialogs;
  Session session{*this};
  Channels channels{*this};
  Guide guide{*this};
  Plan plan{*this};
  Execution execution{*this};
  Search search{*this};
  Reminders reminders{*this};
  Renew renew{*this};
  Recordings recordings{*this};
  Series series{*this};
  RenewalSchedule renewalSchedule;

 private:
  void entry(const std::function<void()>& body);
  void settle();
  void flush();
  void runCommand(std::string_view name, const Json& args);

  bool started_ = false;
  void updateSnapshot();

  SnapshotWriter snapshot_;
  bool snapshotStale_ = true;
};

}  // namespace velmo::core
