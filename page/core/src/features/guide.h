// The programme guide and the selection made in it: day, six-hour slot or free time range, the
// loaded window and its neighbours, and the chosen run of programmes. Its watcher loads the
// window whenever the profile, channel, day or slot changes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/channels.h"
#include "features/feature.h"
#include "velmo/operator/client.h"
#include "velmo/time/instant.h"
#include "velmo/time/slots.h"

namespace velmo::core {

using oqee::Programme;
using Programmes = std::optional<std::vector<Programme>>;

class Guide : public Feature {
 public:
  using Feature::Feature;

  enum class Placement : std::uint8_t { kReplace, kPrepend, kAppend };

  // Derived values.
  const std::vector<time::Day>& dates() const;
  bool selectedDateEstHeureHiver() const;
  std::vector<time::TimeSlot> selectedDateTranchesHoraires() const;
  std::optional<std::int64_t> selectedUnixTime() const;
  bool selectedDateIsToday() const;
  bool isFreeTime() const;
  bool validSelectedFreeTime() const;
  std::vector<Programme> selectedProgrammes() const;
  std::vector<int> selectedProgrammeIndexes() const;  // positions in `programmes`
  std::optional<std::pair<int, int>> rangeProgrammesIndex() const;
  std::vector<Programme> filteredProgrammes() const;
  std::vector<int> filteredProgrammeIndexes() const;  // positions in `programmes`
  bool showEarlierLoader() const;
  bool showLaterLoader() const;

  // Operations.
  bool selectDate(std::string_view iso);
  bool selectTime(std::string_view label);
  bool selectProgramme(const Json& diffusionId);
  Task<Programmes> getEPG(std::string ts);
  Detached getProgrammes(std::optional<std::int64_t> unixTime, Placement placement);

  bool watch();

  std::optional<time::Day> selectedDate;
  std::optional<time::TimeSlot> selectedTime;
  time::FreeTime selectedFreeTime;
  std::optional<std::int64_t> beforeSelectedUnixTime;
  std::optional<std::int64_t> afterSelectedUnixTime;
  std::vector<Programme> programmes;
  std::vector<Json> selectedProgrammesDiffusionId;
  bool loadingProgrammes = false;

  // The operator may ask for another window start; after this many in a row something is wrong.
  static constexpr int kMaxAlignmentRetries = 3;

 private:
  std::vector<Programme> pick(const std::vector<int>& indexes) const;
  void guideFailure(const std::string& operatorAddress, const std::string& text,
                    const Json& reportMembers);
  Json guideKey() const;

  int guideLoads_ = 0;
  // The day list is kept until the season it was computed for changes.
  mutable std::optional<std::pair<bool, std::vector<time::Day>>> dates_;
  // What the watcher saw at the last flush.
  std::optional<std::int64_t> seenUnixTime_;
  std::optional<Channel> seenChannel_;
  std::optional<time::Day> seenDate_;
};

}  // namespace velmo::core
