/*
 * Loads the operator's channel line-up, keeps it in `channels` and answers which channel is
 * chosen. getChannels tries the list in storage first, unless it is forced or the stamp is stale,
 * and otherwise asks the operator, then writes both the member and the storage. The chosen channel
 * is held as a position in `channels`, so selection and lookup depend on the order of that one
 * list.
 */
#include "features/channels.h"

#include "core.h"
#include "velmo/time/local_calendar.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {

constexpr const char* kChannelsUnreachable =
    "La liste des chaînes n'a pas pu être chargée : Free TV (OQEE) ne répond pas. Réessayez avec "
    "le bouton de mise à jour de la liste des chaînes.";
constexpr const char* kChannelsUnreadable =
    "La liste des chaînes n'a pas pu être chargée : la réponse de Free TV (OQEE) est illisible. "
    "Réessayez avec le bouton de mise à jour de la liste des chaînes.";

}  // namespace

// The pointer leads into `channels` and is good only until that list is replaced or resized. The
// bounds are checked at each call because the index is kept when a new list arrives.
const Channel* Channels::selectedChannel() const {
  int i = selectedChannelIndex;
  if (i < 0 || i >= static_cast<int>(channels.size())) return nullptr;
  return &channels[static_cast<std::size_t>(i)];
}

std::vector<Channel> Channels::filteredChannels() const {
  return oqee::filterChannels(channels, searchChannel);
}

std::vector<int> Channels::filteredChannelIndexes() const {
  return oqee::filterChannelIndexes(channels, searchChannel);
}

bool Channels::selectChannel(int index) {
  if (index < 0 || index >= static_cast<int>(channels.size())) return false;
  selectedChannelIndex = index;
  return true;
}

Task<ChannelsLoad> Channels::getChannels(bool force) {
  if (!force) {
    // Stored data counts only with a fresh stamp and a readable list; if either fails, the request
    // below runs.
    if (freshStamp(ports().storageGet("oqee_channels_lastUpdate"), core_.now())) {
      auto stored = ports().storageGet("oqee_channels");
      if (auto cached = stored ? oqee::readStoredChannels(*stored) : std::nullopt) {
        channels = *cached;
        co_return ChannelsLoad{Load::kCompleted, std::move(*cached)};
      }
    }
  }

  HttpRequest request = oqee::servicePlanRequest(settings().operatorApiBase);
  HttpResult result = co_await runtime().http(std::move(request));
  if (!result.delivered) {
    core_.dialogs.showError(kChannelsUnreachable);
    co_return ChannelsLoad{};
  }
  auto answer = oqee::answerObject(result.body);
  oqee::ServicePlan plan = answer ? oqee::readServicePlan(*answer) : oqee::ServicePlan{};
  if (plan.outcome == oqee::Outcome::kInvalid) {
    core_.dialogs.showError(kChannelsUnreadable);
    co_return ChannelsLoad{};
  }
  // A refusal counts as completed with an empty list: no dialog is shown, and the lists in memory
  // and in storage stay as they were.
  if (plan.outcome == oqee::Outcome::kRefused) co_return ChannelsLoad{Load::kCompleted, {}};
  if (!plan.missing.empty()) ports().consoleLine(oqee::missingChannelsLine(plan.missing));
  channels = plan.channels;
  ports().storageSet("oqee_channels", oqee::channelsToStorage(plan.channels));
  ports().storageSet("oqee_channels_lastUpdate", std::to_string(core_.now()));
  co_return ChannelsLoad{Load::kCompleted, std::move(plan.channels)};
}

Detached Channels::getChannelsCommand(bool force) {
  ChannelsLoad ignored = co_await getChannels(force);
  (void)ignored;
}

}  // namespace velmo::core
