// The TV service client: every request the page sends to the operator's TV API (and, for the
// guide, through the forwarding proxy), and the reading of every answer into the page's records.
//
// Pure functions of explicit inputs: the view model sends the requests through its ports and
// keeps the results. Readers never throw: an answer of the wrong shape is `kInvalid`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo/js/fetch.h"
#include "velmo/js/json.h"

namespace velmo::oqee {

using js::HttpHeader;
using js::HttpRequest;
using js::Json;

// How an answer of the operator turned out.
enum class Outcome : std::uint8_t {
  kOk,       // `success` is true and the payload has the expected shape
  kRefused,  // `success` is anything but true
  kInvalid,  // not a JSON object, or `success` true with a payload of the wrong shape
};

// The JSON object of an answer body; std::nullopt when the body is not JSON or not an object.
std::optional<Json> answerObject(std::string_view body);

// ---- Login and profiles --------------------------------------------------------------------

HttpRequest loginRequest(std::string_view apiBase);

struct LoginAnswer {
  Outcome outcome = Outcome::kInvalid;
  std::string token;
  std::vector<Json> profiles;  // the operator's objects, each with `icon` added
};
LoginAnswer readLogin(const Json& answer);

// `url` with its first "%d" replaced by "50".
std::string profileIcon(std::string_view url);

// A stored profile list: an array of objects whose `id` is a text or a number.
std::optional<std::vector<Json>> readStoredProfiles(std::string_view text);

// ---- Channel line-up -----------------------------------------------------------------------

struct Channel {
  Json id;  // text or number, as the operator gives it
  std::string name;
  std::string nameLowerCase;
  std::string icon;
  Json number;  // as the line-up gives it
  int index = 0;

  Json toJson() const;
  static std::optional<Channel> fromJson(const Json& value);
  bool operator==(const Channel&) const = default;
};

// The 60 names, upper case, precomposed accents, in their reporting order.
const std::vector<std::string>& channelAllowList();

HttpRequest servicePlanRequest(std::string_view apiBase);

struct ServicePlan {
  Outcome outcome = Outcome::kInvalid;
  std::vector<Channel> channels;
  std::vector<std::string> missing;  // allow-list names not found, in allow-list order
};
ServicePlan readServicePlan(const Json& answer);

// "Missing channels: " followed by the names joined by " | ".
std::string missingChannelsLine(const std::vector<std::string>& missing);

std::optional<std::vector<Channel>> readStoredChannels(std::string_view text);
std::string channelsToStorage(const std::vector<Channel>& channels);

// The channels whose lower-case name or decimal number contains the lower-cased search text.
std::vector<Channel> filterChannels(const std::vector<Channel>& channels, std::string_view search);
// The same choice, as positions in `channels`.
std::vector<int> filterChannelIndexes(const std::vector<Channel>& channels,
                                      std::string_view search);

// Channel id (as JavaScript turns it into an object key) -> icon; a later channel wins.
std::map<std::string, std::string> channelIdToIcon(const std::vector<Channel>& channels);

// ---- Programme guide -----------------------------------------------------------------------

struct Programme {
  Json diffusion_id;  // `live.id`, text or number
  std::string title;
  std::string description;
  std::int64_t start = 0;  // seconds
  std::string startTime;
  std::string dateFormatted;
  std::int64_t end = 0;  // seconds
  std::string endTime;
  std::string icon;

  Json toJson() const;
  bool operator==(const Programme&) const = default;
};

// operator API base + "/api/v1/epg/by_channel/" + channel id + "/" + ts
std::string guideOperatorAddress(std::string_view apiBase, const Json& channelId,
                                 std::string_view ts);
// GET proxy "/?url=" + the operator address as a URI component.
HttpRequest guideRequest(std::string_view proxyAddress, std::string_view operatorAddress,
                         const Json& profileId, std::string_view token);

struct GuideAnswer {
  enum class Kind : std::uint8_t { kOk, kAlign, kRefused, kInvalid } kind = Kind::kInvalid;
  std::vector<Programme> programmes;  // kOk
  std::string alignTo;                // kAlign: the digits the operator expects
  std::string errorText;              // kRefused: `error.msg`, else `error.code`, else empty
  // kOk: one line per entry left out because it cannot be read (the others are kept).
  std::vector<std::string> skipped;
};
GuideAnswer readGuide(const Json& answer);

// The digits N of "timestamp should be aligned to 6 hours (expecting: N)" inside `msg`.
std::optional<std::string> alignmentTimestamp(std::string_view msg);

// The error dialog's text for a refused guide request.
std::string guideErrorMessage(std::string_view errorText, std::string_view contactAddress);

// POST of {"action":"error_log","data":{id:1, uri, …members of `answer`}} as plain text.
HttpRequest errorReportRequest(std::string_view serviceEndpoint, std::string_view operatorAddress,
                               const Json& answer);

// ---- Recording service ---------------------------------------------------------------------

HttpRequest rightsRequest(std::string_view apiBase, std::string_view token);
// The rights token (any JSON value but null) when `success` is exactly true.
std::optional<Json> readRights(const Json& answer);
inline constexpr std::string_view kRightsError = "Erreur de la récupération des droits proxad.";

HttpRequest quotaRequest(std::string_view apiBase, const Json& profileId, std::string_view token);
struct Quota {
  std::string current;
  std::string totalFree;
  double currentSeconds = 0;  // the same two values as numbers, for forecasts
  double totalFreeSeconds = 0;
};
std::optional<Quota> readQuota(const Json& answer);

// What a create-record request needs from a recording task.
struct RecordTask {
  Json channel_id;
  Json diffusion_id;  // empty text for a recording by time range
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t marge_before = 0;  // seconds
  std::int64_t marge_after = 0;   // seconds
};
std::string createRecordBody(const RecordTask& task);
HttpRequest createRecordRequest(std::string_view apiBase, const RecordTask& task,
                                const Json& rightsToken, const Json& profileId,
                                std::string_view token);

struct CreateOutcome {
  enum class Kind : std::uint8_t { kDone, kRefused, kInvalid } kind = Kind::kInvalid;
  std::string error;  // kRefused: `error.message`, else `error.msg`
};
CreateOutcome readCreateRecord(const Json& answer);

HttpRequest myListRequest(std::string_view apiBase, std::string_view token, const Json& profileId);
HttpRequest deleteRecordRequest(std::string_view apiBase, const Json& recordId,
                                const Json& profileId, std::string_view token);

struct MyRecord {
  Json id;
  std::int64_t startDate = 0;       // milliseconds
  std::optional<std::string> icon;  // absent when neither the item nor its channel has one
  std::string name;
  std::string details;
  std::string status;  // "pending" or "available"
  // What a calendar and the "already booked" check need; kept out of toJson.
  Json channel_id;                // null when the record has none
  std::string title;              // `live.title`, empty for a time range
  std::int64_t start = 0;         // seconds, the programme's (or range's) start
  std::int64_t end = 0;           // seconds, where the recording stops (margin after included)
  std::int64_t marginBefore = 0;  // seconds

  Json toJson() const;
  bool operator==(const MyRecord&) const = default;
};
struct MyList {
  Outcome outcome = Outcome::kInvalid;
  std::vector<MyRecord> records;  // sorted by start, stable
  // One line per recording left out because it cannot be read (the others are kept).
  std::vector<std::string> skipped;
};
MyList readMyList(const Json& answer, const std::map<std::string, std::string>& iconOfChannel);

}  // namespace velmo::oqee
