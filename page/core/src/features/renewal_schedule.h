// The switch of « Mes séries » that lets the system run velmo-renew every day, inside the
// desktop application only. The host does the registering; this keeps what the views show: the
// switch as the system last said it is, the chosen time, the state sentence, a refusal, and the
// one change asked of the host at a time (handed to the host glue through the snapshot).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmo/js/json.h"

namespace velmo::core {

class RenewalSchedule {
 public:
  using Json = js::Json;

  // From the host glue: what the host answered (state read back), or why it could not.
  void hostAnswered(const Json& answer);
  void hostFailed(const std::string& reason);
  // The glue took the change asked for: it leaves the snapshot.
  void requestTaken(int sequence);

  // From the views: the switch and the time field. A time that is not HH:MM is refused here;
  // while a change is on its way, another waits for its answer.
  void set(bool enabled, const std::string& time);

  Json snapshotJson() const;

 private:
  struct Request {
    int sequence = 0;
    bool enabled = false;
    std::string time;
  };
  bool shown_ = false;      // the host offers the switch
  bool available_ = false;  // and this build can renew on its own
  bool enabled_ = false;
  std::string time_ = "07:30";
  std::optional<std::int64_t> nextRunAt_;  // seconds
  std::string reason_;                     // why this build cannot
  std::string error_;                      // why the last change failed
  bool busy_ = false;
  int sequence_ = 0;
  std::optional<Request> request_;
};

// "HH:MM", 00:00 to 23:59.
bool isTimeOfDay(const std::string& text);

}  // namespace velmo::core
