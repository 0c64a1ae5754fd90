#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmo/simulator/lineup.h"

namespace velmo::simulator {

enum class PictureState : std::uint8_t { kPresent, kEmpty, kAbsent };

struct Broadcast {
  std::int64_t id = 0;  // the diffusion identifier (`live.id`)
  const Channel* channel = nullptr;
  std::int64_t start = 0;  // seconds since the epoch
  std::int64_t end = 0;
  std::string title;  // with its episode suffix, if any
  std::optional<std::string> description;
  PictureState picture = PictureState::kPresent;
  std::string pictureKey;  // path segment of the picture address
};

// The operator's guide, computed rather than stored: every broadcast is a pure function of the
// seed, the channel and the Paris calendar, so two runs with the same seed agree and any
// broadcast identifier can be checked without keeping a table.
class Guide {
 public:
  explicit Guide(std::uint64_t seed) : seed_(seed) {}

  // The broadcasts of the channel that overlap [from, to), in time order.
  std::vector<Broadcast> overlapping(const Channel& channel, std::int64_t from,
                                     std::int64_t to) const;
  // The broadcasts of one Paris calendar day: those that start on it.
  std::vector<Broadcast> day(const Channel& channel, std::int64_t parisDay) const;
  // The broadcast with that identifier, if it exists.
  std::optional<Broadcast> find(std::int64_t diffusionId) const;

  // Fault: the channel moves one broadcast by `shiftSeconds` (same title and length, a new
  // identifier, since identifiers carry the start). Recordings already booked stay where they
  // were, as a real recorder's would. Gives the moved broadcast, or nothing when the identifier
  // is unknown (or already moved) or the shift is 0 or beyond kMaxMove.
  std::optional<Broadcast> move(std::int64_t diffusionId, std::int64_t shiftSeconds);

  // The channel airs an episode again: broadcast `diffusionId` takes the title and description
  // of `sourceId`, an earlier broadcast of the same series on the same channel. Gives the
  // broadcast as it now is, or nothing when either is unknown or they are not the same series.
  std::optional<Broadcast> rerun(std::int64_t diffusionId, std::int64_t sourceId);

  static constexpr std::int64_t kWindow = 6 * 3600;
  static constexpr std::int64_t kMaxMove = 6 * 3600;

 private:
  std::vector<Broadcast> scheduledDay(const Channel& channel, std::int64_t parisDay) const;

  std::uint64_t seed_;
  mutable std::mutex movesMutex_;
  std::map<std::int64_t, std::int64_t> moves_;  // original identifier -> shift in seconds
  struct Rerun {
    std::string title;
    std::optional<std::string> description;
  };
  std::map<std::int64_t, Rerun> reruns_;  // original identifier -> the episode it airs again
};

// One "ID:SECONDS" move, as the control route takes it.
struct BroadcastMove {
  std::int64_t diffusionId = 0;
  std::int64_t shiftSeconds = 0;
};
std::optional<BroadcastMove> parseMove(const std::string& text);

// The title with a final " - S<digits>E<digits>" removed.
std::string withoutEpisodeSuffix(const std::string& title);

}  // namespace velmo::simulator
