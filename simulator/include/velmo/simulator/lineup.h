#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::simulator {

// The genre decides which kinds of programmes fill a channel's days.
enum class Genre : std::uint8_t { kGeneral, kNews, kKids, kSport, kCinema, kDocumentary, kMusic };

struct Channel {
  std::string id;    // the operator's identifier, as written in guide paths
  bool numericId;    // written as a JSON number in answers
  std::string name;  // as the operator spells it
  Genre genre;
};

// One entry of the numbered line-up. `numberAsText` writes the number as a JSON string, as
// the operator does for a few entries.
struct LineupEntry {
  std::string channelId;
  int number;
  bool numberAsText;
};

// The channels in the order the service plan writes them (deliberately not ascending: a reader
// must sort whole-number keys itself), and the numbered line-up.
const std::vector<Channel>& channels();
const std::vector<LineupEntry>& lineup();

const Channel* findChannelById(std::string_view id);
// By the name as the line-up spells it; case is ignored for ASCII letters.
const Channel* findChannelByName(std::string_view name);
// Position of the channel in channels(), used to build broadcast identifiers.
int channelOrdinal(const Channel& channel);

}  // namespace velmo::simulator
