// The operator as the renewer sees it: one logged-in session of the household, with the reads
// the renewal needs (search, guide windows, the user's recordings, the quota) and the two writes
// (create, delete). Every answer is checked; a failure is a French text, never an exception.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "settings.h"
#include "velmo/js/json.h"
#include "velmo/series/fate.h"

namespace velmo::renewer {

using Json = velmo::js::Json;

// The guide answers by windows of six hours aligned on the epoch.
inline constexpr std::int64_t kGuideWindowSeconds = 6 * 3600;

template <class T>
struct Got {
  std::optional<T> value;
  std::string error;  // set when there is no value
};

struct SearchFound {
  std::vector<velmo::series::Candidate> broadcasts;  // no diffusion id yet
  std::int64_t until = 0;                            // seconds; 0 when not given
};

struct GuideEntry {
  Json diffusionId;
  velmo::series::Candidate candidate;
};

struct Quota {
  std::int64_t used = 0;       // seconds
  std::int64_t allowance = 0;  // seconds
};

class OperatorSession {
 public:
  OperatorSession(HttpClient& http, const Settings& settings) : http_(http), settings_(settings) {}

  // Logs in (from the home connection, as the page does) and keeps the household's profiles.
  std::string login();
  // The profile of the household whose id equals `id` (same value and type), else nullptr.
  const Json* profile(const Json& id) const;

  Got<SearchFound> search(const std::string& channelName, const std::string& channelId,
                          const std::string& title, const std::string& after,
                          const std::string& before);
  // The guide window of the channel holding `at` (seconds), through the forwarding proxy.
  Got<std::vector<GuideEntry>> guideAround(const Json& profile, const std::string& channelId,
                                           std::int64_t at);
  Got<std::vector<velmo::series::BookedRecording>> recordings(const Json& profile);
  Got<Quota> quota(const Json& profile);
  Got<std::map<std::string, std::string>> channelNames();

  // The rights token, fetched once per run.
  std::string ensureRights();
  // "" when created, else the operator's text.
  std::string createBroadcast(const Json& profile, const Json& diffusionId, std::int64_t before,
                              std::int64_t after);
  std::string createRange(const Json& profile, const std::string& channelId, std::int64_t start,
                          std::int64_t end);
  std::string remove(const Json& profile, const std::string& recordingId);

 private:
  Got<Json> ask(const velmo::js::HttpRequest& request);

  HttpClient& http_;
  const Settings& settings_;
  std::string token_;
  std::vector<Json> profiles_;
  std::optional<Json> rights_;
  std::map<std::string, std::vector<GuideEntry>> windows_;  // profile|channel|window start
};

// A channel id written as text goes back as a number when it is one, as the line-up gives it.
Json channelIdValue(const std::string& channelId);

}  // namespace velmo::renewer
