// The channel line-up, its search field and the chosen channel.
#pragma once

#include <string>
#include <vector>

#include "features/feature.h"
#include "features/session.h"
#include "velmo/operator/client.h"

namespace velmo::core {

using oqee::Channel;

struct ChannelsLoad {
  Load load = Load::kFailed;
  std::vector<Channel> channels;
};

class Channels : public Feature {
 public:
  using Feature::Feature;

  const Channel* selectedChannel() const;
  std::vector<Channel> filteredChannels() const;
  std::vector<int> filteredChannelIndexes() const;  // positions in `channels`
  bool selectChannel(int index);

  Task<ChannelsLoad> getChannels(bool force);
  Detached getChannelsCommand(bool force);

  std::vector<Channel> channels;
  std::string searchChannel;
  int selectedChannelIndex = -1;
};

}  // namespace velmo::core
