// The operator login: the access token, the household's profiles and the chosen one, whether
// the user is a subscriber at all; the start-up that joins the two first loads; the update check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/feature.h"
#include "velmo/time/instant.h"

namespace velmo::core {

// How one of the two start-up loads ended.
enum class Load : std::uint8_t {
  kFailed,     // no answer, or an answer that cannot be read
  kCompleted,  // answered (a refusal by the operator counts)
};

class Session : public Feature {
 public:
  using Feature::Feature;

  // Runs the start-up (the caller makes sure it runs once).
  void start();

  const Json* selectedProfile() const;
  Json selectedProfileId() const;  // null when none is chosen
  bool selectProfile(int index);

  Task<Load> getProfiles();

  std::string token;
  std::vector<Json> profiles;
  int selectedProfileIndex = -1;
  bool isFreenaute = true;

 private:
  void autoChooseProfile();
  Detached startupProfiles();
  Detached startupChannels();
  void startupLoadEnded();
  Detached updateCheck();

  std::optional<Load> profilesLoad_;
  std::optional<Load> channelsLoad_;
};

// JavaScript's Number() of a stored text, or NaN (which no comparison accepts).
double storedNumber(const std::optional<std::string>& text);

// Whether a cache written at the stored stamp may be reused at `now`: younger than one local
// calendar day, and not written in the future (a clock moved back, or a forged stamp, would
// otherwise keep it fresh until that date).
bool freshStamp(const std::optional<std::string>& stamp, velmo::time::Instant now);

// The `id` member of a profile (profiles are checked to have one when they are read).
Json idOf(const Json& profile);

}  // namespace velmo::core
