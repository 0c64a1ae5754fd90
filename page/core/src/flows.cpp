// The TV service client's operations on the view model: login and profiles, channel line-up,
// programme guide, rights, quota, the user's recordings and their deletion, and the start-up.
#include <algorithm>
#include <cmath>

#include "app_impl.h"
#include "velmo/operator/text.h"
#include "velmo/time/local_calendar.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {

// What the user reads when an outside service does not answer, or answers something unreadable.
constexpr const char* kLoginUnreachable =
    "Impossible de joindre Free TV (OQEE) pour retrouver votre profil. Vérifiez votre connexion "
    "à internet, puis rechargez la page.";
constexpr const char* kLoginUnreadable =
    "La réponse de Free TV (OQEE) à la recherche de votre profil est illisible. Réessayez plus "
    "tard en rechargeant la page.";
constexpr const char* kChannelsUnreachable =
    "La liste des chaînes n'a pas pu être chargée : Free TV (OQEE) ne répond pas. Réessayez avec "
    "le bouton de mise à jour de la liste des chaînes.";
constexpr const char* kChannelsUnreadable =
    "La liste des chaînes n'a pas pu être chargée : la réponse de Free TV (OQEE) est illisible. "
    "Réessayez avec le bouton de mise à jour de la liste des chaînes.";
constexpr const char* kGuideUnreachable =
    "Le guide des programmes n'a pas pu être chargé : le serveur ne répond pas.";
constexpr const char* kGuideUnreadable =
    "Le guide des programmes n'a pas pu être chargé : la réponse reçue est illisible.";
constexpr const char* kGuideRefused = "Le guide des programmes n'a pas pu être chargé.";
constexpr const char* kGuideAlignmentLoop =
    "Le guide des programmes n'a pas pu être chargé : Free TV (OQEE) demande sans cesse un autre "
    "horaire.";
constexpr const char* kNoProfile = "Choisissez d'abord votre profil Free TV (OQEE).";
constexpr const char* kRecordsUnavailable =
    "La liste de vos enregistrements n'a pas pu être chargée : Free TV (OQEE) ne répond pas ou "
    "sa réponse est illisible. Réessayez dans un instant.";
constexpr const char* kDeleteInterrupted =
    "La suppression des enregistrements a été interrompue : Free TV (OQEE) ne répond pas. La "
    "liste montre les enregistrements qui restent.";
constexpr const char* kQuotaUnavailable =
    "Le quota d'enregistrement n'a pas pu être lu : Free TV (OQEE) ne répond pas ou sa réponse "
    "est illisible. Réessayez dans un instant.";

// JavaScript's Number() of a stored text, or NaN (which no comparison accepts).
double storedNumber(const std::optional<std::string>& text) {
  if (!text) return std::nan("");
  return oqee::jsNumber(*text).value_or(std::nan(""));
}

std::string millisText(vt::Instant at) { return std::to_string(at); }

// Gives a failure that left no usable answer the members success, error.code and error.msg, so
// that guideFailure() can report it through the same path as an answer that was parsed.
Json failureMembers(std::string_view code, std::string_view text) {
  Json members = Json::object();
  members["success"] = false;
  members["error"] = Json::object({{"code", std::string(code)}, {"msg", std::string(text)}});
  return members;
}

}  // namespace

// ---- Login and profiles --------------------------------------------------------------------

void App::Impl::autoChooseProfile() {
  // With several profiles the index stays as it was and the choice is left to the user.
  if (state.oqee.profiles.size() == 1) state.selectedProfileIndex = 0;
}

Task<Load> App::Impl::getProfiles() {
  const vt::Instant at = now();
  const double cutoff = static_cast<double>(vt::local::addDays(at, -1));
  // A missing or non-numeric stamp gives NaN, which is not greater than the cutoff, so the code
  // falls through to the login.
  if (storedNumber(ports_.storageGet("oqee_lastUpdate")) > cutoff) {
    auto token = ports_.storageGet("oqee_token");
    auto stored = ports_.storageGet("oqee_profiles");
    auto profiles = stored ? oqee::readStoredProfiles(*stored) : std::nullopt;
    // A damaged cache is not trusted: log in again instead.
    if (token && profiles) {
      state.oqee.token = *token;
      state.oqee.profiles = std::move(*profiles);
      autoChooseProfile();
      co_return Load::kCompleted;
    }
  }

  HttpRequest request = oqee::loginRequest(settings.operatorApiBase);
  HttpResult result = co_await http(std::move(request));
  if (!result.delivered) {
    showError(kLoginUnreachable);
    co_return Load::kFailed;
  }
  auto answer = oqee::answerObject(result.body);
  if (!answer) {
    showError(kLoginUnreadable);
    co_return Load::kFailed;
  }
  oqee::LoginAnswer login = oqee::readLogin(*answer);
  // The operator did answer, so this counts as completed and does not block the start-up. The
  // token, the profiles and the storage stay untouched.
  if (login.outcome == oqee::Outcome::kRefused) {
    state.isFreenaute = false;
    co_return Load::kCompleted;
  }
  if (login.outcome == oqee::Outcome::kInvalid) {
    showError(kLoginUnreadable);
    co_return Load::kFailed;
  }
  state.oqee.token = login.token;
  state.oqee.profiles = std::move(login.profiles);
  Json list = Json::array();
  for (const auto& p : state.oqee.profiles) list.push_back(p);
  ports_.storageSet("oqee_token", state.oqee.token);
  ports_.storageSet("oqee_profiles", oqee::dumpJson(list));
  // now() is read again because the request took time: the age of the cache counts from the
  // answer, not from the call. Writing the stamp after the data means that a half-finished save is
  // not taken for a fresh one.
  ports_.storageSet("oqee_lastUpdate", millisText(now()));
  autoChooseProfile();
  co_return Load::kCompleted;
}

// ---- Channel line-up -----------------------------------------------------------------------

Task<ChannelsLoad> App::Impl::getChannels(bool force) {
  // With force set, the stored line-up is not even read, and the operator is asked whatever the
  // age of the cache.
  if (!force) {
    const double cutoff = static_cast<double>(vt::local::addDays(now(), -1));
    if (storedNumber(ports_.storageGet("oqee_channels_lastUpdate")) > cutoff) {
      auto stored = ports_.storageGet("oqee_channels");
      if (auto channels = stored ? oqee::readStoredChannels(*stored) : std::nullopt) {
        // Copied into the state first, then moved into the result: the other way round the state
        // would receive a moved-from list.
        state.oqee.channels = *channels;
        co_return ChannelsLoad{Load::kCompleted, std::move(*channels)};
      }
    }
  }

  HttpRequest request = oqee::servicePlanRequest(settings.operatorApiBase);
  HttpResult result = co_await http(std::move(request));
  if (!result.delivered) {
    showError(kChannelsUnreachable);
    co_return ChannelsLoad{};
  }
  auto answer = oqee::answerObject(result.body);
  oqee::ServicePlan plan = answer ? oqee::readServicePlan(*answer) : oqee::ServicePlan{};
  if (plan.outcome == oqee::Outcome::kInvalid) {
    showError(kChannelsUnreadable);
    co_return ChannelsLoad{};
  }
  // A refusal gives a completed load with an empty list. No error is shown, and the channels in
  // the state and in storage stay as they were.
  if (plan.outcome == oqee::Outcome::kRefused) co_return ChannelsLoad{Load::kCompleted, {}};
  // Missing channels are only noted on the console; the rest of the line-up is still used and
  // stored.
  if (!plan.missing.empty()) ports_.consoleLine(oqee::missingChannelsLine(plan.missing));
  state.oqee.channels = plan.channels;
  ports_.storageSet("oqee_channels", oqee::channelsToStorage(plan.channels));
  ports_.storageSet("oqee_channels_lastUpdate", millisText(now()));
  co_return ChannelsLoad{Load::kCompleted, std::move(plan.channels)};
}

// For callers that do not wait. The returned list can be dropped because getChannels() has already
// put the channels in the state or shown its error.
Detached App::Impl::getChannelsCommand(bool force) {
  ChannelsLoad ignored = co_await getChannels(force);
  (void)ignored;
}

// ---- Programme guide -----------------------------------------------------------------------

void App::Impl::guideFailure(const std::string& operatorAddress, const std::string& text,
                             const Json& reportMembers) {
  showError(oqee::guideErrorMessage(text, settings.contactAddress));
  // The report goes out only when an endpoint is configured, and nobody waits for it: the user has
  // already been told, and a failed report changes nothing here.
  if (!settings.serviceEndpoint.empty())
    sendAndForget(
        oqee::errorReportRequest(settings.serviceEndpoint, operatorAddress, reportMembers));
}

// Loads the programmes of the selected channel around ts, following the operator when it asks for
// another time. An empty optional means that nothing was selected or that the load failed; an
// answer with no programmes is a present but empty list, and callers must tell the two apart.
Task<Programmes> App::Impl::getEPG(std::string ts) {
  const Json* profile = selectedProfile();
  const Channel* channel = selectedChannel();
  if (!profile || !channel) co_return Programmes{};
  // The ids are copied before the first co_await: the selection and the lists behind these
  // pointers can change while a request is under way, and each retry must ask for the same profile
  // and channel.
  const Json profileId = idOf(*profile);
  const Json channelId = channel->id;

  // The loop goes round again only for an alignment answer. With a limit of n, the passes numbered
  // 0 to n - 1 may realign and pass n gives up, so at most n + 1 requests are sent.
  for (int retries = 0;; ++retries) {
    const std::string address = oqee::guideOperatorAddress(settings.operatorApiBase, channelId, ts);
    HttpRequest request =
        oqee::guideRequest(settings.proxyAddress, address, profileId, state.oqee.token);
    HttpResult result = co_await http(std::move(request));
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
    switch (guide.kind) {
      case oqee::GuideAnswer::Kind::kOk:
        co_return Programmes{std::move(guide.programmes)};
      case oqee::GuideAnswer::Kind::kAlign:
        if (retries < kMaxAlignmentRetries) {
          // The address is rebuilt from ts at the top of the loop, so replacing ts is enough. The
          // continue applies to the for loop, not to the switch.
          ts = guide.alignTo;
          continue;
        }
        guideFailure(address, kGuideAlignmentLoop, *answer);
        co_return Programmes{};
      case oqee::GuideAnswer::Kind::kRefused:
        // The operator's own text is preferred; the general sentence serves when the answer
        // carries none.
        guideFailure(address, guide.errorText.empty() ? kGuideRefused : guide.errorText, *answer);
        co_return Programmes{};
      case oqee::GuideAnswer::Kind::kInvalid:
        guideFailure(address, kGuideUnreadable, *answer);
        co_return Programmes{};
    }
    // Reached only by a kind that the switch does not list; without it the loop would send the
    // same request again.
    co_return Programmes{};
  }
}

// Identifies the choice a guide load was made for, so that a late answer for a choice the
// user has left is dropped.
Json App::Impl::guideKey() const {
  // A part that is not chosen is stored as null, so the key keeps its four positions and two keys
  // can be compared as whole arrays.
  Json key = Json::array();
  const Json* profile = selectedProfile();
  const Channel* channel = selectedChannel();
  key.push_back(profile ? idOf(*profile) : Json());
  key.push_back(channel ? channel->id : Json());
  key.push_back(state.selectedDate ? Json(state.selectedDate->iso) : Json());
  auto unixTime = selectedUnixTime();
  key.push_back(unixTime ? Json(*unixTime) : Json());
  return key;
}

Detached App::Impl::getProgrammes(std::optional<std::int64_t> unixTime, int placement) {
  // An incomplete choice empties the list, so programmes of an earlier choice do not stay on
  // screen.
  if (!selectedProfile() || !selectedChannel() || !state.selectedDate || !selectedUnixTime()) {
    state.oqee.programmes.clear();
    co_return;
  }
  if (!unixTime) co_return;
  // Loads can overlap, so they are counted. If two are running, the first to end leaves the count
  // at 1 and the loading flag on; the second brings it to 0 and clears the flag.
  ++guideLoads_;
  state.loading.programmes = true;
  const Json key = guideKey();
  Programmes loaded = co_await getEPG(std::to_string(*unixTime));
  --guideLoads_;
  state.loading.programmes = guideLoads_ > 0;
  // The count and the flag are settled before this test, so a dropped answer still ends its
  // loading state. A late, failed or empty load leaves the list and the before and after times as
  // they were.
  if (key != guideKey() || !loaded || loaded->empty()) co_return;

  auto& list = state.oqee.programmes;
  if (placement == kPlaceReplace) {
    list = std::move(*loaded);
    co_return;
  }
  // Neighbouring loads can return the same broadcast. With 1, 2, 3 listed and 3, 4 loaded, only 4
  // is kept; entries are compared with the list, not with one another.
  std::vector<Programme> fresh;
  for (auto& p : *loaded) {
    bool listed = std::any_of(list.begin(), list.end(),
                              [&](const Programme& q) { return q.diffusion_id == p.diffusion_id; });
    if (!listed) fresh.push_back(std::move(p));
  }
  if (placement == kPlacePrepend) {
    // Inserted as one block, so the new entries keep their own order ahead of the old ones.
    list.insert(list.begin(), fresh.begin(), fresh.end());
    // The time used for loading earlier programmes is cleared only after a successful merge; the
    // other branch does the same for later ones.
    state.beforeSelectedUnixTime.reset();
  } else {
    list.insert(list.end(), fresh.begin(), fresh.end());
    state.afterSelectedUnixTime.reset();
  }
}

// ---- Recording service ---------------------------------------------------------------------

Task<std::optional<Json>> App::Impl::getRightsProxad() {
  // Each step works only on the success of the one before, so no answer, an unreadable one and one
  // without rights all end as an empty token. No message is shown here: programmer() writes the
  // failure on the tasks instead.
  HttpRequest request = oqee::rightsRequest(settings.operatorApiBase, state.oqee.token);
  HttpResult result = co_await http(std::move(request));
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  auto token = answer ? oqee::readRights(*answer) : std::nullopt;
  if (!token) {
    // The field holds either false or the rights value itself, so a failure also wipes the value
    // of an earlier call.
    state.oqee.rights_proxad = false;
    co_return std::nullopt;
  }
  state.oqee.rights_proxad = *token;
  co_return token;
}

Task<bool> App::Impl::getQuota() {
  const Json* profile = selectedProfile();
  if (!profile) {
    showError(kNoProfile);
    co_return false;
  }
  HttpRequest request =
      oqee::quotaRequest(settings.operatorApiBase, idOf(*profile), state.oqee.token);
  HttpResult result = co_await http(std::move(request));
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer) {
    showError(kQuotaUnavailable);
    co_return false;
  }
  // The result tells whether a JSON object came back, not whether a quota was found in it: without
  // one the former quota stays and the result is still true.
  if (auto quota = oqee::readQuota(*answer)) state.oqee.quota = *quota;
  co_return true;
}

Task<std::vector<MyRecord>> App::Impl::getOQEERecords() {
  // Set before anything can fail, so the recordings panel is open even when only an error follows.
  // Both branches meet again below, where the loading flag is cleared.
  state.showRecordings = true;
  state.loading.oqeeRecords = true;
  std::vector<MyRecord> records;
  const Json* profile = selectedProfile();
  if (!profile) {
    showError(kNoProfile);
  } else {
    HttpRequest request =
        oqee::myListRequest(settings.operatorApiBase, state.oqee.token, idOf(*profile));
    HttpResult result = co_await http(std::move(request));
    auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
    oqee::MyList list = answer
                            ? oqee::readMyList(*answer, oqee::channelIdToIcon(state.oqee.channels))
                            : oqee::MyList{};
    // Only an invalid outcome shows this message; a refusal passes without one.
    if (list.outcome == oqee::Outcome::kInvalid) showError(kRecordsUnavailable);
    records = std::move(list.records);
  }
  // The list is replaced on failure too, so it can become empty. The state gets a copy because the
  // records are also returned.
  state.oqee.records = records;
  state.loading.oqeeRecords = false;
  scrollTo("mes_enregistrements");
  co_return records;
}

Detached App::Impl::getOQEERecordsCommand() {
  std::vector<MyRecord> ignored = co_await getOQEERecords();
  (void)ignored;
}

Detached App::Impl::removeRecords() {
  state.modals.spinner.show = true;
  // The indexes refer to the list on screen when the deletion was asked for.
  const std::vector<int> ticked = state.selectedRecordsIndex;
  // Copied because the loop waits between requests: a reload of the list meanwhile would make the
  // same index point to another recording.
  const std::vector<MyRecord> onScreen = state.oqee.records;
  const Json* profile = selectedProfile();
  const Json profileId = profile ? idOf(*profile) : Json();
  bool interrupted = false;
  for (int index : ticked) {
    // An index outside the copied list is skipped, and the other deletions still go ahead.
    if (index < 0 || index >= static_cast<int>(onScreen.size())) continue;
    HttpRequest request = oqee::deleteRecordRequest(settings.operatorApiBase,
                                                    onScreen[static_cast<std::size_t>(index)].id,
                                                    profileId, state.oqee.token);
    HttpResult result = co_await http(std::move(request));
    // Requests go one at a time, and only a missing answer stops them. The content of an answer is
    // not examined; the reload at the end shows what is left.
    if (!result.delivered) {
      interrupted = true;
      break;
    }
  }
  // Cleared before the reload, since these positions would mean other recordings in the new list.
  state.selectedRecordsIndex.clear();
  state.modals.spinner.show = false;
  if (interrupted) showError(kDeleteInterrupted);
  // Runs after an interruption as well, because some deletions may already have gone through.
  std::vector<MyRecord> ignored = co_await getOQEERecords();
  (void)ignored;
}

// ---- Start-up ------------------------------------------------------------------------------

Detached App::Impl::startupProfiles() {
  Load load = co_await getProfiles();
  profilesLoad_ = load;
  startupLoadEnded();
}

Detached App::Impl::startupChannels() {
  ChannelsLoad load = co_await getChannels(false);
  channelsLoad_ = load.load;
  startupLoadEnded();
}

void App::Impl::startupLoadEnded() {
  // Called at the end of each load. An empty optional means that the other one is still running,
  // so the first call returns and the second decides.
  if (!profilesLoad_ || !channelsLoad_) return;
  if (*profilesLoad_ != Load::kCompleted || *channelsLoad_ != Load::kCompleted) return;
  renewFlow();
}

Detached App::Impl::updateCheck() {
  // The check is a convenience: a missing site, no answer or unreadable text ends it without a
  // message.
  if (settings.companionSite.empty()) co_return;
  HttpRequest request("GET", oqee::joinBase(settings.companionSite, "/windows/version.json"));
  HttpResult result = co_await http(std::move(request));
  if (!result.delivered) co_return;
  auto answer = oqee::parseJson(result.body);
  if (!answer) co_return;
  auto current = oqee::numberAt(oqee::member(*answer, "current"));
  // The number must be above 2: a current of 2 shows nothing, 3 opens the dialog.
  if (current && *current > 2) state.modals.update.show = true;
}

}  // namespace velmo::core
