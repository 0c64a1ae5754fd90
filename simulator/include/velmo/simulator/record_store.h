#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmo/simulator/guide.h"

namespace velmo::simulator {

struct Recording {
  std::int64_t id = 0;
  std::string channelId;
  std::int64_t start = 0;         // the programme's (or the range's) start, seconds
  std::int64_t duration = 0;      // seconds, without margins
  std::int64_t marginBefore = 0;  // seconds
  std::int64_t marginAfter = 0;
  std::optional<std::int64_t> diffusionId;  // absent for a recording by time range
  std::string title;                        // empty for a recording by time range
  PictureState picture = PictureState::kAbsent;
  std::string pictureKey;

  std::int64_t charged() const { return duration + marginBefore + marginAfter; }
  std::int64_t finishes() const { return start + duration + marginAfter; }
};

// Why a recording was refused, in the operator's words. `underMsg` puts the text under
// `error.msg` (with an empty `message`) instead of `error.message`: the operator uses both.
struct Refusal {
  int status = 400;
  std::string code;
  std::string text;
  bool underMsg = false;
};

struct CreateOutcome {
  std::optional<Recording> recording;
  Refusal refusal;  // meaningful when no recording
};

// The recordings of every profile of the household, in memory. Creating charges the quota,
// deleting frees it; the time decides the group (to come, available, old) at listing time.
class RecordStore {
 public:
  RecordStore(const Guide& guide, std::int64_t quotaSeconds)
      : guide_(guide), quotaSeconds_(quotaSeconds) {}

  static constexpr std::int64_t kMaxLengthSeconds = 240 * 60;

  CreateOutcome createByBroadcast(const std::string& profile, std::int64_t diffusionId,
                                  std::int64_t marginBefore, std::int64_t marginAfter,
                                  std::int64_t now);
  CreateOutcome createByRange(const std::string& profile, const Channel& channel,
                              std::int64_t start, std::int64_t end, std::int64_t now);
  bool remove(const std::string& profile, std::int64_t id);
  std::vector<Recording> list(const std::string& profile) const;
  std::int64_t used(const std::string& profile) const;
  std::int64_t quotaSeconds() const { return quotaSeconds_; }

  // A few past recordings, so that a new household already has something available and old.
  void addSamples(const std::string& profile, std::int64_t now);

 private:
  CreateOutcome insert(const std::string& profile, Recording r, std::int64_t now);

  const Guide& guide_;
  const std::int64_t quotaSeconds_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Recording>> byProfile_;
  std::int64_t nextId_ = 70001;
};

}  // namespace velmo::simulator
