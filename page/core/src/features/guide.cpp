/*
 * Holds the guide's selection, derives from it what the page can show, and loads the programmes
 * that go with it. watch compares the chosen time, channel and day with what it last saw and
 * starts getProgrammes when one differs; getProgrammes calls getEPG and merges the result into
 * `programmes`. A load can outlast the choice it was made for, so the choice is recorded before
 * the wait and compared after it. The selected diffusion ids are kept apart from the list and are
 * matched against it each time a derived value is read.
 */
#include "features/guide.h"

#include <algorithm>

#include "core.h"
#include "velmo/time/formats.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {

constexpr std::int64_t kSixHours = 6 * 3600;

constexpr const char* kGuideUnreachable =
    "Le guide des programmes n'a pas pu être chargé : le serveur ne répond pas.";
constexpr const char* kGuideUnreadable =
    "Le guide des programmes n'a pas pu être chargé : la réponse reçue est illisible.";
constexpr const char* kGuideRefused = "Le guide des programmes n'a pas pu être chargé.";
constexpr const char* kGuideAlignmentLoop =
    "Le guide des programmes n'a pas pu être chargé : Free TV (OQEE) demande sans cesse un autre "
    "horaire.";

// Rounds towards minus infinity, where plain division rounds towards zero: floorDiv(-1, 60000) is
// -1 and not 0, while floorDiv(90000, 60000) is 1 either way.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Builds the report content for failures that leave no operator answer to forward; the other
// failures pass the answer itself.
Json failureMembers(std::string_view code, std::string_view text) {
  Json members = Json::object();
  members["success"] = false;
  members["error"] = Json::object({{"code", std::string(code)}, {"msg", std::string(text)}});
  return members;
}

bool listed(const std::vector<Json>& ids, const Json& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// ---- Derived values ------------------------------------------------------------------------

bool Guide::selectedDateEstHeureHiver() const {
  return vt::selectedDateEstHeureHiver(core_.now(), selectedDate);
}

const std::vector<time::Day>& Guide::dates() const {
  const bool winter = selectedDateEstHeureHiver();
  // The returned reference points into this cache, so it holds only until a call that finds the
  // other season and rebuilds the list.
  if (!dates_ || dates_->first != winter) dates_.emplace(winter, vt::dates(core_.now(), winter));
  return dates_->second;
}

std::vector<time::TimeSlot> Guide::selectedDateTranchesHoraires() const {
  return vt::selectedDateTranchesHoraires(core_.now(), selectedDate);
}

std::optional<std::int64_t> Guide::selectedUnixTime() const {
  return vt::selectedUnixTime(
      selectedDate, selectedTime ? std::string_view(selectedTime->time) : std::string_view());
}

bool Guide::selectedDateIsToday() const {
  return vt::selectedDateIsToday(core_.now(), selectedDate);
}

bool Guide::isFreeTime() const { return selectedTime && vt::isFreeTime(selectedTime->time); }

bool Guide::validSelectedFreeTime() const {
  return vt::validSelectedFreeTime(core_.now(), selectedDate, selectedFreeTime);
}

// Walks `programmes` and not the ids, so the result follows the order of the list whatever order
// the user clicked in. Ids that are not in the loaded list are passed over.
std::vector<int> Guide::selectedProgrammeIndexes() const {
  std::vector<int> out;
  for (std::size_t n = 0; n < programmes.size(); ++n)
    if (listed(selectedProgrammesDiffusionId, programmes[n].diffusion_id))
      out.push_back(static_cast<int>(n));
  return out;
}

std::vector<Programme> Guide::selectedProgrammes() const {
  return pick(selectedProgrammeIndexes());
}

// First and last position of selected programmes in the list, both inclusive. It is empty when
// nothing is selected, and also when none of the selected ids is in the loaded list.
std::optional<std::pair<int, int>> Guide::rangeProgrammesIndex() const {
  std::optional<std::pair<int, int>> range;
  if (selectedProgrammesDiffusionId.empty()) return range;
  for (std::size_t n = 0; n < programmes.size(); ++n) {
    if (!listed(selectedProgrammesDiffusionId, programmes[n].diffusion_id)) continue;
    int i = static_cast<int>(n);
    if (!range)
      range.emplace(i, i);
    else
      range->second = i;
  }
  return range;
}

std::vector<int> Guide::filteredProgrammeIndexes() const {
  std::vector<int> out;
  const auto range = rangeProgrammesIndex();
  const bool today = selectedDateIsToday();
  const vt::Instant at = core_.now();
  const std::string todayShort = vt::newIntlDateTimeFormat(at, vt::Format::kShortDate);
  // Both sides are cut to whole minutes, so a programme that ends at 20:30 is still listed during
  // the minute 20:30 and goes at 20:31.
  const std::int64_t nowMinute = floorDiv(at, 60000);
  for (std::size_t n = 0; n < programmes.size(); ++n) {
    const Programme& p = programmes[n];
    if (today && p.dateFormatted == todayShort && floorDiv(vt::toInstant(p.end), 60000) < nowMinute)
      continue;
    int i = static_cast<int>(n);
    // With a selection, only the run and one neighbour on each side remain, so the run can grow by
    // one programme at a time: a range of 4 to 5 leaves positions 3 to 6. Without one, no position
    // is excluded here.
    if (!range || (i >= range->first - 1 && i <= range->second + 1)) out.push_back(i);
  }
  return out;
}

std::vector<Programme> Guide::filteredProgrammes() const {
  return pick(filteredProgrammeIndexes());
}

std::vector<Programme> Guide::pick(const std::vector<int>& indexes) const {
  std::vector<Programme> out;
  out.reserve(indexes.size());
  for (int i : indexes) out.push_back(programmes[static_cast<std::size_t>(i)]);
  return out;
}

// Earlier programmes are offered only while an earlier window is known. Once something is
// selected, the first loaded programme must be part of it, since otherwise the run could not reach
// into that window.
bool Guide::showEarlierLoader() const {
  if (!beforeSelectedUnixTime) return false;
  if (selectedProgrammesDiffusionId.empty()) return true;
  return !programmes.empty() &&
         listed(selectedProgrammesDiffusionId, programmes.front().diffusion_id);
}

bool Guide::showLaterLoader() const {
  if (!afterSelectedUnixTime) return false;
  if (selectedProgrammesDiffusionId.empty()) return true;
  return !programmes.empty() &&
         listed(selectedProgrammesDiffusionId, programmes.back().diffusion_id);
}

// ---- Operations ----------------------------------------------------------------------------

bool Guide::selectDate(std::string_view iso) {
  for (const auto& day : dates())
    if (day.iso == iso) {
      selectedDate = day;
      return true;
    }
  return false;
}

bool Guide::selectTime(std::string_view label) {
  // The free slot is tested first because it is made by its own function and is not looked up
  // among the day's slots.
  if (label == vt::kFreeSlotLabel) {
    selectedTime = vt::freeSlot();
    return true;
  }
  for (const auto& slot : selectedDateTranchesHoraires())
    if (slot.time == label) {
      selectedTime = slot;
      return true;
    }
  return false;
}

bool Guide::selectProgramme(const Json& diffusionId) {
  auto known = std::find_if(programmes.begin(), programmes.end(),
                            [&](const Programme& p) { return p.diffusion_id == diffusionId; });
  if (known == programmes.end()) return false;
  auto& ids = selectedProgrammesDiffusionId;
  auto it = std::find(ids.begin(), ids.end(), known->diffusion_id);
  // Ids stand in the order they were clicked. A new one goes to the end, and a click on the first
  // or last removes just that one. A click in between cuts the list from there on, so that no hole
  // is left: with A, B, C, D chosen, clicking C leaves A, B.
  if (it == ids.end()) {
    ids.push_back(known->diffusion_id);
  } else if (it == ids.begin() || it == ids.end() - 1) {
    ids.erase(it);
  } else {
    ids.erase(it, ids.end());
  }
  return true;
}

// The dialog is shown in any case; the report is sent only when a service endpoint is configured,
// and nothing waits for its outcome.
void Guide::guideFailure(const std::string& operatorAddress, const std::string& text,
                         const Json& reportMembers) {
  core_.dialogs.showError(oqee::guideErrorMessage(text, settings().contactAddress));
  if (!settings().serviceEndpoint.empty())
    runtime().sendAndForget(
        oqee::errorReportRequest(settings().serviceEndpoint, operatorAddress, reportMembers));
}

// An empty optional means that no list could be had, either for want of a profile or channel or
// after a failure already shown in a dialog. A list without entries is a valid answer. `ts` is
// taken by value because it must outlive the waits and is changed by an alignment.
Task<Programmes> Guide::getEPG(std::string ts) {
  const Json* profile = core_.session.selectedProfile();
  const Channel* channel = core_.channels.selectedChannel();
  if (!profile || !channel) co_return Programmes{};
  // The ids are copied before the first wait: the profile and channel pointers lead into lists
  // that may be replaced while the request is under way.
  const Json profileId = idOf(*profile);
  const Json channelId = channel->id;

  for (int retries = 0;; ++retries) {
    const std::string address =
        oqee::guideOperatorAddress(settings().operatorApiBase, channelId, ts);
    HttpRequest request =
        oqee::guideRequest(settings().proxyAddress, address, profileId, core_.session.token);
    HttpResult result = co_await runtime().http(std::move(request));
    if (!result.delivered) {
      guideFailure(address, kGuideUnreachable, failureMembers("no_answer", result.failure));
      co_return Programmes{};
    }
    auto answer = oqee::answerObject(result.body);
    if (!answer) {
      guideFailure(address, kGuideUnreadable,
                   failureMembers("invalid_answer",
                                  "HTTP " + std::to_string(result.status) + ", not a JSON object"));
      co_return Programmes{};
    }
    oqee::GuideAnswer guide = oqee::readGuide(*answer);
    for (const auto& line : guide.skipped) ports().consoleLine(line);
    switch (guide.kind) {
      case oqee::GuideAnswer::Kind::kOk:
        co_return Programmes{std::move(guide.programmes)};
      case oqee::GuideAnswer::Kind::kAlign:
        // With a limit of 3, the first request may be followed by three more; a fourth demand to
        // align ends in the error. The `continue` belongs to the outer loop, which builds a new
        // address from the new `ts`.
        if (retries < kMaxAlignmentRetries) {
          ts = guide.alignTo;
          continue;
        }
        guideFailure(address, kGuideAlignmentLoop, *answer);
        co_return Programmes{};
      case oqee::GuideAnswer::Kind::kRefused:
        guideFailure(address, guide.errorText.empty() ? kGuideRefused : guide.errorText, *answer);
        co_return Programmes{};
      case oqee::GuideAnswer::Kind::kInvalid:
        guideFailure(address, kGuideUnreadable, *answer);
        co_return Programmes{};
    }
    co_return Programmes{};
  }
}

// Identifies the choice a guide load was made for, so that a late answer for a choice the
// user has left is dropped.
Json Guide::guideKey() const {
  Json key = Json::array();
  const Channel* channel = core_.channels.selectedChannel();
  key.push_back(core_.session.selectedProfileId());
  key.push_back(channel ? channel->id : Json());
  key.push_back(selectedDate ? Json(selectedDate->iso) : Json());
  auto unixTime = selectedUnixTime();
  key.push_back(unixTime ? Json(*unixTime) : Json());
  return key;
}

Detached Guide::getProgrammes(std::optional<std::int64_t> unixTime, Placement placement) {
  // An incomplete choice has no guide to show, so the list is emptied. A missing window with a
  // complete choice, tested next, leaves the list alone.
  if (!core_.session.selectedProfile() || !core_.channels.selectedChannel() || !selectedDate ||
      !selectedUnixTime()) {
    programmes.clear();
    co_return;
  }
  if (!unixTime) co_return;
  // Loads can overlap, so they are counted: the loading flag falls only when the last one has come
  // back, whether or not its answer is used.
  ++guideLoads_;
  loadingProgrammes = true;
  const Json key = guideKey();
  Programmes loaded = co_await getEPG(std::to_string(*unixTime));
  --guideLoads_;
  loadingProgrammes = guideLoads_ > 0;
  // For a neighbouring window this exit comes before the reset of its time below, so a load that
  // failed or brought nothing can be asked for again.
  if (key != guideKey() || !loaded || loaded->empty()) co_return;

  if (placement == Placement::kReplace) {
    programmes = std::move(*loaded);
    co_return;
  }
  // Neighbouring windows can both hold a programme that runs across their border, so entries whose
  // diffusion id is already listed are left out.
  std::vector<Programme> fresh;
  for (auto& p : *loaded) {
    bool known = std::any_of(programmes.begin(), programmes.end(),
                             [&](const Programme& q) { return q.diffusion_id == p.diffusion_id; });
    if (!known) fresh.push_back(std::move(p));
  }
  if (placement == Placement::kPrepend) {
    programmes.insert(programmes.begin(), fresh.begin(), fresh.end());
    // This window is now loaded; clearing its time withdraws the loader that offered it.
    beforeSelectedUnixTime.reset();
  } else {
    programmes.insert(programmes.end(), fresh.begin(), fresh.end());
    afterSelectedUnixTime.reset();
  }
}

// ---- Watcher -------------------------------------------------------------------------------

bool Guide::watch() {
  bool changed = false;
  bool loadGuide = false;

  // selectedUnixTime: load its window, offer the neighbouring ones.
  const auto unixTime = selectedUnixTime();
  if (unixTime != seenUnixTime_) {
    seenUnixTime_ = unixTime;
    changed = true;
    if (unixTime) {
      loadGuide = true;
      const vt::Instant before = vt::local::addHours(vt::toInstant(*unixTime), -6);
      const std::string beforeTime = vt::newIntlDateTimeFormat(before, vt::Format::kTime);
      beforeSelectedUnixTime.reset();
      // The earlier window is offered only if the chosen day has a slot that begins at that time.
      // For a choice at 12:00 the time sought is 06:00; without a slot label starting with it, no
      // earlier loader appears.
      for (const auto& slot : selectedDateTranchesHoraires())
        if (slot.time.substr(0, 5) == beforeTime) beforeSelectedUnixTime = vt::toTimestamp(before);
      afterSelectedUnixTime = *unixTime + kSixHours;
    } else {
      beforeSelectedUnixTime.reset();
      afterSelectedUnixTime.reset();
    }
  }

  // selectedChannel and selectedDate: reload (or empty) the list.
  const Channel* channel = core_.channels.selectedChannel();
  // A copy is kept and compared, not the pointer, so a reloaded line-up with an identical channel
  // causes no load, while changed channel data does.
  std::optional<Channel> channelNow = channel ? std::optional<Channel>(*channel) : std::nullopt;
  if (channelNow != seenChannel_) {
    seenChannel_ = std::move(channelNow);
    changed = loadGuide = true;
  }
  if (selectedDate != seenDate_) {
    seenDate_ = selectedDate;
    changed = loadGuide = true;
  }
  // However many of the three changed, the list is loaded once, for the final choice.
  if (loadGuide) getProgrammes(unixTime, Placement::kReplace);
  return changed;
}

}  // namespace velmo::core
