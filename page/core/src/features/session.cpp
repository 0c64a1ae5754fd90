/*
 * Logs the user in with the operator and joins the two loads that the start-up needs. start()
 * launches a profile load and a channel load; each stores how it ended and calls
 * startupLoadEnded(), which runs the renewal once both have completed. getProfiles() fills the
 * token and the profile list from page storage while the stored stamp is fresh, and otherwise from
 * a login request whose answer it writes back. The chosen profile is kept as an index into that
 * list, so the lookups check it against the current size.
 */
#include "features/session.h"

#include <cmath>

#include "core.h"
#include "velmo/js/text.h"
#include "velmo/time/local_calendar.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {

constexpr const char* kLoginUnreachable =
    "Impossible de joindre Free TV (OQEE) pour retrouver votre profil. Vérifiez votre connexion "
    "à internet, puis rechargez la page.";
constexpr const char* kLoginUnreadable =
    "La réponse de Free TV (OQEE) à la recherche de votre profil est illisible. Réessayez plus "
    "tard en rechargeant la page.";

}  // namespace

double storedNumber(const std::optional<std::string>& text) {
  if (!text) return std::nan("");
  return js::jsNumber(*text).value_or(std::nan(""));
}

bool freshStamp(const std::optional<std::string>& stamp, vt::Instant now) {
  const double at = storedNumber(stamp);
  // NaN makes both comparisons false, so a missing or non-numeric stamp counts as stale. A stamp
  // equal to now is fresh; one exactly a day old is not.
  return at > static_cast<double>(vt::local::addDays(now, -1)) && at <= static_cast<double>(now);
}

Json idOf(const Json& profile) {
  const Json* id = js::member(profile, "id");
  return id ? *id : Json();
}

void Session::start() {
  Settings const& s = settings();
  // Development aid.
  if (!s.devServerPrefix.empty() && ports().pageAddress().rfind(s.devServerPrefix, 0) == 0)
    ports().publishCurrentApp();
  // Both loads together (they start at the drain that ends this event).
  startupProfiles();
  startupChannels();
  // Without waiting for them.
  core_.reminders.email = ports().storageGet("velmo_email").value_or("");
  core_.reminders.code = ports().storageGet("velmo_code").value_or("");
  // Only inside the desktop host.
  if (ports().insideHost()) updateCheck();
}

const Json* Session::selectedProfile() const {
  int i = selectedProfileIndex;
  // The index is a plain public field that starts at -1 and can outlast the list it was chosen
  // from, so it is checked on each call. The returned pointer is good until profiles is next
  // replaced.
  if (i < 0 || i >= static_cast<int>(profiles.size())) return nullptr;
  return &profiles[static_cast<std::size_t>(i)];
}

Json Session::selectedProfileId() const {
  const Json* profile = selectedProfile();
  return profile ? idOf(*profile) : Json();
}

bool Session::selectProfile(int index) {
  if (index < 0 || index >= static_cast<int>(profiles.size())) return false;
  selectedProfileIndex = index;
  return true;
}

void Session::autoChooseProfile() {
  if (profiles.size() == 1) selectedProfileIndex = 0;
}

Task<Load> Session::getProfiles() {
  if (freshStamp(ports().storageGet("oqee_lastUpdate"), core_.now())) {
    auto storedToken = ports().storageGet("oqee_token");
    auto stored = ports().storageGet("oqee_profiles");
    auto storedProfiles = stored ? oqee::readStoredProfiles(*stored) : std::nullopt;
    // A damaged cache is not trusted: log in again instead.
    if (storedToken && storedProfiles) {
      token = *storedToken;
      profiles = std::move(*storedProfiles);
      autoChooseProfile();
      co_return Load::kCompleted;
    }
  }

  HttpRequest request = oqee::loginRequest(settings().operatorApiBase);
  HttpResult result = co_await runtime().http(std::move(request));
  if (!result.delivered) {
    core_.dialogs.showError(kLoginUnreachable);
    co_return Load::kFailed;
  }
  auto answer = oqee::answerObject(result.body);
  if (!answer) {
    core_.dialogs.showError(kLoginUnreadable);
    co_return Load::kFailed;
  }
  oqee::LoginAnswer login = oqee::readLogin(*answer);
  // A refusal ends as kCompleted, so startupLoadEnded() can still go on. Nothing is stored, so the
  // next call asks the operator again.
  if (login.outcome == oqee::Outcome::kRefused) {
    isFreenaute = false;
    co_return Load::kCompleted;
  }
  if (login.outcome == oqee::Outcome::kInvalid) {
    core_.dialogs.showError(kLoginUnreadable);
    co_return Load::kFailed;
  }
  token = login.token;
  profiles = std::move(login.profiles);
  Json list = Json::array();
  for (const auto& p : profiles) list.push_back(p);
  ports().storageSet("oqee_token", token);
  ports().storageSet("oqee_profiles", js::dumpJson(list));
  // The stamp is written after the data it vouches for: if the writes stop halfway, the old stamp
  // still sends the next load to the login.
  ports().storageSet("oqee_lastUpdate", std::to_string(core_.now()));
  autoChooseProfile();
  co_return Load::kCompleted;
}

Detached Session::startupProfiles() {
  Load load = co_await getProfiles();
  profilesLoad_ = load;
  startupLoadEnded();
}

Detached Session::startupChannels() {
  ChannelsLoad load = co_await core_.channels.getChannels(false);
  channelsLoad_ = load.load;
  startupLoadEnded();
}

void Session::startupLoadEnded() {
  // The loads can end in either order. The first to end finds the other's result empty and returns
  // here, so the renewal starts from the second.
  if (!profilesLoad_ || !channelsLoad_) return;
  if (*profilesLoad_ != Load::kCompleted || *channelsLoad_ != Load::kCompleted) return;
  core_.renew.run();
}

Detached Session::updateCheck() {
  if (settings().companionSite.empty()) co_return;
  HttpRequest request("GET", js::joinBase(settings().companionSite, "/windows/version.json"));
  HttpResult result = co_await runtime().http(std::move(request));
  if (!result.delivered) co_return;
  auto answer = js::parseJson(result.body);
  if (!answer) co_return;
  auto current = js::numberAt(js::member(*answer, "current"));
  // A current of 2 changes nothing; 3 shows the dialog.
  if (current && *current > 2) core_.dialogs.update.show = true;
}

}  // namespace velmo::core
