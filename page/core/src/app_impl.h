// The view model's inside: state, derived values, watchers, operations. Internal to velmo_core;
// the tests include it to look at what the snapshot does not show.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmo/core/app.h"
#include "velmo/core/coro.h"
#include "velmo/operator/client.h"
#include "velmo/operator/json.h"
#include "velmo/time/instant.h"
#include "velmo/time/slots.h"

namespace velmo::core {

using coro::Detached;
using coro::Task;
using oqee::Channel;
using oqee::Json;
using oqee::MyRecord;
using oqee::Programme;

// One recording task of the plan (element of `enregistrementsToDo`).
struct RecordingTask {
  std::optional<int> group_id;
  Json channel_id;
  Json diffusion_id = "";
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string occurrence;
  std::optional<std::int64_t> marge_before;
  std::optional<std::int64_t> marge_after;
  bool done = false;
  std::string error;
};

// A later broadcast found by the programme-search service.
struct SimilarBroadcast {
  std::string date;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string startTimeFormatted;
  std::string endTimeFormatted;
  std::string title;
  bool selected = false;
};
struct DayGroup {
  bool selected = false;
  std::vector<SimilarBroadcast> horaires;
};

struct Modal {
  bool show = false;
};
struct MessageModal {
  bool show = false;
  std::string message;
};
struct CheckEmailModal {
  bool show = false;
  std::string action = "setReminder";
};

struct State {
  struct {
    bool programmes = false;
    bool programmer = false;
    bool oqeeRecords = false;
    bool searchSame = false;
  } loading;

  struct {
    std::string token;
    Json rights_proxad = "";  // the rights token, or false after a refusal
    std::vector<Json> profiles;
    std::vector<Channel> channels;
    std::vector<Programme> programmes;
    std::vector<MyRecord> records;
    oqee::Quota quota;
  } oqee;

  struct {
    Modal quota;
    MessageModal spinner;
    CheckEmailModal check_email;
    Modal success_reminder;
    MessageModal error;
    Modal marges;
    Modal remove_records;
    Modal update;
  } modals;

  int selectedProfileIndex = -1;
  std::string searchChannel;
  int selectedChannelIndex = -1;
  std::optional<time::Day> selectedDate;
  std::optional<time::TimeSlot> selectedTime;
  time::FreeTime selectedFreeTime;
  std::optional<std::int64_t> beforeSelectedUnixTime;
  std::optional<std::int64_t> afterSelectedUnixTime;
  std::vector<Json> selectedProgrammesDiffusionId;

  int margeBefore = 5;
  bool editMargeBefore = false;
  int margeAfter = 20;
  bool editMargeAfter = false;
  bool showTypeEnregistrement = false;
  std::string typeEnregistrement;
  std::vector<int> selectedReccurencesIndex;
  std::vector<std::pair<std::string, DayGroup>> similarPrograms;  // insertion order
  std::optional<time::Instant> endAvailabilityProgramFromGuide;
  std::vector<RecordingTask> enregistrementsToDo;

  bool showRecordings = false;
  std::vector<int> selectedRecordsIndex;

  std::string email;
  std::string code;
  std::string selectedNotificationDate;
  Json existingReminders = Json::array();

  bool isFreenaute = true;
  bool menuOpen = false;
};

// What an HTTP request came back with.
struct HttpResult {
  bool delivered = false;  // false: no answer at all (network failure)
  int status = 0;
  std::string body;
  std::string failure;  // the reason given with a network failure
};

// The summary of the current choice (`enregistrementDetails`).
struct Details {
  Json channelId;
  std::string channelName;
  time::Instant start = 0;
  time::Instant end = 0;
  std::string startTime;
  std::string endTime;
  std::string startDate;
  double duration = 0;  // seconds
  std::string durationFormatted;
};

struct Recurrence {
  time::Instant date = 0;
  std::string dateFormatted;
};

struct NotificationDate {
  std::string dateYYYYMMDD;
  std::string dateFormatted;
};

// What the programme-search service found (checked fields only).
struct Found {
  std::string startFormatted;
  std::string endFormatted;
  std::string title;
  double startTimestamp = 0;  // milliseconds
  double endTimestamp = 0;
};
struct SearchAnswer {
  std::vector<Found> guide;
  std::optional<time::Instant> until;
};
struct SearchReply {
  bool answered = false;  // a JSON object came back
  bool success = false;   // its `success` is true
  SearchAnswer found;
};

// How one of the two start-up loads ended.
enum class Load : std::uint8_t {
  kFailed,     // no answer, or an answer that cannot be read
  kCompleted,  // answered (a refusal by the operator counts)
};

struct ChannelsLoad {
  Load load = Load::kFailed;
  std::vector<Channel> channels;
};

using Programmes = std::optional<std::vector<Programme>>;

class App::Impl {
 public:
  Impl(Ports& ports, Settings settings);
  ~Impl();

  // Entry points (App forwards to these).
  void start();
  void command(std::string_view name, std::string_view argsJson);
  void httpCompleted(std::uint32_t id, int status, std::string_view body);
  void httpFailed(std::uint32_t id, std::string_view reason);
  void timerFired(std::uint32_t id);
  const std::string& snapshotJson() const { return snapshot_; }

  coro::Scheduler& scheduler() { return scheduler_; }

  // ---- Awaitables --------------------------------------------------------------------------
  class HttpAwaiter {
   public:
    HttpAwaiter(Impl& impl, HttpRequest request) : impl_(impl), request_(std::move(request)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(coro::coroutine_handle<> handle);
    HttpResult await_resume() { return std::move(result_); }

   private:
    Impl& impl_;
    HttpRequest request_;
    HttpResult result_;
  };
  class DelayAwaiter {
   public:
    DelayAwaiter(Impl& impl, double ms) : impl_(impl), ms_(ms) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(coro::coroutine_handle<> handle);
    void await_resume() noexcept {}

   private:
    Impl& impl_;
    double ms_;
  };
  HttpAwaiter http(HttpRequest request) { return HttpAwaiter(*this, std::move(request)); }
  // Completes after that many milliseconds; never fails.
  DelayAwaiter delay(double ms) { return DelayAwaiter(*this, ms); }
  // Sends a request whose answer nobody reads.
  void sendAndForget(const HttpRequest& request);

  // ---- Derived values ----------------------------------------------------------------------
  time::Instant now() const;
  bool modalOpen() const;
  const Json* selectedProfile() const;
  const Channel* selectedChannel() const;
  std::vector<Channel> filteredChannels() const;
  const std::vector<time::Day>& dates() const;
  bool selectedDateEstHeureHiver() const;
  std::vector<time::TimeSlot> selectedDateTranchesHoraires() const;
  std::optional<std::int64_t> selectedUnixTime() const;
  bool selectedDateIsToday() const;
  bool isFreeTime() const;
  bool validSelectedFreeTime() const;
  std::vector<Programme> selectedProgrammes() const;
  std::optional<std::pair<int, int>> rangeProgrammesIndex() const;
  std::vector<Programme> filteredProgrammes() const;
  bool showEarlierLoader() const;
  bool showLaterLoader() const;
  std::optional<Details> enregistrementDetails() const;
  double totalMinutesSelectedProgrammes() const;
  std::vector<Recurrence> possibleRecurrences() const;
  std::string totalToDo() const;
  bool enregistrementsAllDone() const;
  std::string endAvailabilityProgram() const;
  std::vector<NotificationDate> possibleNotificationDates() const;
  std::string selectedNotificationDateFormatted() const;

  // ---- Operations --------------------------------------------------------------------------
  void reset(const std::vector<std::string>& levels);
  void scrollTo(std::string refName) { pendingScrolls_.push_back(std::move(refName)); }
  void selectProgramme(const Json& diffusionId);
  void showError(std::string message);

  Task<Load> getProfiles();
  Task<ChannelsLoad> getChannels(bool force);
  Detached getChannelsCommand(bool force);
  Task<Programmes> getEPG(std::string ts);
  Detached getProgrammes(std::optional<std::int64_t> unixTime, int placement);
  Task<std::optional<Json>> getRightsProxad();
  Task<bool> getQuota();
  Task<std::vector<MyRecord>> getOQEERecords();
  Detached getOQEERecordsCommand();
  void toggleSelectedRecord(int index);
  Detached removeRecords();
  Detached beforeProgrammer();
  HttpRequest searchRequest(const std::string& channel, const std::string& title,
                            const std::string& after, const std::string& before) const;
  Task<SearchReply> askSearch(HttpRequest request);
  // Ends false when a newer search replaced this one.
  Task<bool> findSimilarPrograms();
  Detached searchSame();
  std::optional<Json> renewPayload() const;
  void notifyMe();
  void nextActionAfterCheckEmail();
  bool serviceAnswerOk(const HttpResult& result, const char* pendingAction);
  Detached setReminder();
  Detached getReminders();
  Detached renewWith(Json payload);
  void buildTimePlan();
  Task<bool> buildRecurringProgrammePlan();
  Detached programmer();

  // Start-up pieces.
  Detached startupProfiles();
  Detached startupChannels();
  void startupLoadEnded();
  Detached updateCheck();
  // The renew flow (run once both start-up loads are done and the address carries `renew`).
  void renewFlow();
  int renewFlowRuns = 0;

  static constexpr int kPlaceReplace = 0;
  static constexpr int kPlacePrepend = 1;
  static constexpr int kPlaceAppend = 2;
  // The operator may ask for another window start; after this many in a row something is wrong.
  static constexpr int kMaxAlignmentRetries = 3;

  State state;
  Settings settings;

 private:
  template <class F>
  void entry(F&& body);
  void settle();
  void flush();
  void rebuildSnapshot();
  Json snapshot() const;
  void guideFailure(const std::string& operatorAddress, const std::string& text,
                    const Json& reportMembers);
  void autoChooseProfile();
  Json guideKey() const;
  void runCommand(std::string_view name, const Json& args);

  Ports& ports_;
  coro::Scheduler scheduler_;
  std::string snapshot_;
  int depth_ = 0;
  bool started_ = false;
  std::uint32_t nextId_ = 1;
  struct PendingHttp {
    coro::coroutine_handle<> handle;  // null for requests nobody awaits
    HttpResult* result = nullptr;
  };
  std::unordered_map<std::uint32_t, PendingHttp> pendingHttp_;
  void deliverHttp(std::uint32_t id, const std::function<void(HttpResult&)>& fill);
  std::unordered_map<std::uint32_t, coro::coroutine_handle<>> pendingTimers_;
  std::vector<std::string> pendingScrolls_;
  int guideLoads_ = 0;
  // Counts the task lists built or emptied, so an execution knows whether its list is shown.
  std::uint64_t planGeneration_ = 0;
  std::uint64_t searchGeneration_ = 0;

  // Start-up loads.
  std::optional<Load> profilesLoad_;
  std::optional<Load> channelsLoad_;

  // The day list is kept until the season it was computed for changes.
  mutable std::optional<std::pair<bool, std::vector<time::Day>>> dates_;

  // What the watchers saw at the last flush.
  std::optional<std::int64_t> seenUnixTime_;
  std::optional<Channel> seenChannel_;
  std::optional<time::Day> seenDate_;
  std::vector<Json> seenSelectedProgrammes_;
  std::string seenType_;
  std::vector<std::string> seenNotificationDates_;
};

// Helpers shared by the implementation files.
// The `id` member of a profile (profiles are checked to have one when they are read).
inline Json idOf(const Json& profile) {
  const Json* id = oqee::member(profile, "id");
  return id ? *id : Json();
}
// The value of the first `key` of an address's query, decoded as a form value.
std::optional<std::string> queryValue(std::string_view address, std::string_view key);
Json dayToJson(const time::Day& day);
Json slotToJson(const time::TimeSlot& slot);

}  // namespace velmo::core
