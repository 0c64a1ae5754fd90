#pragma once

#include <cstdint>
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

  static constexpr std::int64_t kWindow = 6 * 3600;

 private:
  std::uint64_t seed_;
};

// The title with a final " - S<digits>E<digits>" removed.
std::string withoutEpisodeSuffix(const std::string& title);

}  // namespace velmo::simulator
