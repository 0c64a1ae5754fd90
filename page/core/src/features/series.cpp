// The saved plans themselves: the stored list, saving, deleting, import and export, the
// calendar file, and the slice the views read.
#include "features/series.h"

#include <algorithm>
#include <set>

#include "core.h"
#include "features/search.h"
#include "velmo/calendar/icalendar.h"
#include "velmo/time/duration.h"
#include "velmo/time/formats.h"
#include "velmo/time/paris.h"

namespace velmo::core {
namespace vt = velmo::time;
using series::PlanKind;
using series::SavedPlan;

namespace {

constexpr const char* kStorageKey = "velmo_series";
constexpr const char* kDamagedKey = "velmo_series_damaged";
constexpr const char* kNotSaved =
    "La série n'a pas pu être enregistrée : ce navigateur refuse de garder la liste (stockage "
    "plein ou désactivé). Exportez vos séries pour ne pas les perdre.";
constexpr const char* kNotSavedDamaged =
    "La liste de vos séries n'a pas été modifiée : son texte illisible n'a pas pu être mis de "
    "côté, et l'écrire par-dessus le perdrait. Téléchargez-le ou effacez-le d'abord.";

const char* const kWeekdayNames[] = {"dimanche", "lundi",    "mardi", "mercredi",
                                     "jeudi",    "vendredi", "samedi"};

int parisWeekday(std::int64_t seconds) { return vt::parisWallTime(vt::toInstant(seconds)).weekday; }

// "les lundis et jeudis", or "chaque diffusion".
std::string weekdaysText(const std::vector<int>& days) {
  if (days.empty()) return "chaque diffusion";
  std::vector<std::string> names;
  for (int d : days)
    if (d >= 0 && d <= 6) names.push_back(std::string(kWeekdayNames[d]) + "s");
  std::string out = "les ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " et " : ", ";
    out += names[i];
  }
  return out;
}

std::string planLabel(const SavedPlan& p) {
  if (p.kind == PlanKind::kProgramme) return p.title;
  return p.title.empty() ? "Créneau " + p.after + " – " + p.before : p.title;
}

std::string planSchedule(const SavedPlan& p) {
  const std::string days = weekdaysText(p.weekdays);
  std::string out =
      p.kind == PlanKind::kProgramme
          ? "Programme vers " + p.after +
                (p.tolerance > 0 ? " à ± " + std::to_string(p.tolerance) + " min" : "") + " sur " +
                p.channelName + ", " + days
          : "Créneau de " + p.after + " à " + p.before + " sur " + p.channelName + ", " + days;
  if (!p.endsOn.empty())
    out += ", jusqu'au " + p.endsOn.substr(8, 2) + "/" + p.endsOn.substr(5, 2) + "/" +
           p.endsOn.substr(0, 4);
  if (p.keep > 0) out += ", garde les " + std::to_string(p.keep) + " plus récents";
  if (p.newEpisodesOnly) out += ", nouveaux épisodes seulement";
  if (p.paused) out += " (en pause)";
  return out;
}

}  // namespace

// ---- The stored list -----------------------------------------------------------------------

void Series::loadStored() {
  loaded_ = true;
  const auto text = ports().storageGet(kStorageKey);
  if (!text || text->empty()) return;
  series::PlanList read = series::readPlans(*text);
  plans = std::move(read.plans);
  skipped_ = std::move(read.skipped);
  lastRun_ = read.lastRun;
  if (!read.error.empty())
    problem_ = "La liste de vos séries gardée dans ce navigateur est illisible (" + read.error +
               "). Son texte est conservé tel quel : vous pouvez le télécharger ou l'effacer.";
  else if (!skipped_.empty())
    problem_ =
        "Certaines de vos séries n'ont pas pu être lues. Le texte d'origine est conservé "
        "tel quel : vous pouvez le télécharger ou l'effacer.";
  if (!problem_.empty()) keepUnreadable(*text);
}

void Series::keepUnreadable(const std::string& text) {
  // The next save rewrites the list: the unreadable text must survive it, beside any older
  // unreadable text the user has not dealt with yet.
  const auto older = ports().storageGet(kDamagedKey);
  std::string kept = text;
  if (older && older->find(text) == std::string::npos)
    kept = *older + "\n\n----- texte illisible suivant -----\n\n" + text;
  else if (older)
    kept = *older;
  if (kept != older) ports().storageSet(kDamagedKey, kept);
  damagedUnkept_ = ports().storageGet(kDamagedKey) != std::optional<std::string>(kept);
  hasDamagedCopy_ = !damagedUnkept_;
}

void Series::fileRead(const std::string& text, bool atStart, bool unsynced) {
  if (!loaded_) loadStored();
  series::PlanList read = series::readPlans(text);
  if (!read.error.empty() || !read.skipped.empty()) {
    problem_ = "La liste de séries que lit velmo-renew (series.json) " +
               (read.error.empty() ? std::string("contient des séries illisibles")
                                   : "est illisible (" + read.error + ")") +
               ". Son texte est conservé tel quel : vous pouvez le télécharger ou l'effacer.";
    for (auto& line : read.skipped) skipped_.push_back(std::move(line));
    keepUnreadable(text);
    if (!read.error.empty()) return;
  }
  const std::vector<SavedPlan> before = plans;
  const auto find = [](std::vector<SavedPlan>& list, const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const SavedPlan& p) { return p.id == id; });
  };
  // A list this page changed but the file never took (a write refused, the window closed
  // before it went through) wins, deletions included: the file would bring back a series the
  // user deleted.
  if (atStart && !unsynced) {
    std::vector<SavedPlan> merged = read.plans;
    for (const auto& mine : plans) {
      const auto same = find(merged, mine.id);
      if (same == merged.end())
        merged.push_back(mine);  // kept here while the file could not be written
      else
        series::mergeSeenEpisodes(*same, mine);
    }
    plans = std::move(merged);
  } else {
    for (auto& mine : plans)
      if (const auto theirs = find(read.plans, mine.id); theirs != read.plans.end())
        series::mergeSeenEpisodes(mine, *theirs);
  }
  if (read.lastRun) lastRun_ = read.lastRun;
  // Both copies become the merged list; the glue writes the file only when its text differs.
  if (!store()) fileMessage_ = saveMessage_;
  const bool previewed =
      renewal_.status == Renewal::Status::kChecking || renewal_.status == Renewal::Status::kReady;
  if (plans != before && previewed) evaluate();  // the offer follows the list as it now is
}

void Series::fileFailed(const std::string& reason) {
  fileMessage_ = reason.empty() ? std::string()
                                : "La liste de séries que lit velmo-renew n'a pas pu être mise "
                                  "à jour (" +
                                      reason +
                                      "). Vos séries restent gardées dans velmo ; la prochaine "
                                      "modification réessaiera.";
}

bool Series::store() {
  // An unreadable list whose copy could not be kept is never written over.
  if (damagedUnkept_) {
    saveMessage_ = kNotSavedDamaged;
    return false;
  }
  const std::string text = series::plansToJson(plans, lastRun_);
  ports().storageSet(kStorageKey, text);
  // Local storage can refuse silently (full, private mode): what is there is read back.
  if (ports().storageGet(kStorageKey) != std::optional<std::string>(text)) {
    saveMessage_ = kNotSaved;
    return false;
  }
  return true;
}

void Series::exportDamaged() {
  const auto text = ports().storageGet(kDamagedKey);
  if (!text) return;
  offerDownload("velmo-series-illisible.txt", "text/plain", *text);
}

void Series::forgetDamaged() {
  ports().storageRemove(kDamagedKey);
  hasDamagedCopy_ = false;
  damagedUnkept_ = false;
  problem_.clear();
  skipped_.clear();
}

// ---- Saving, deleting, import, export ------------------------------------------------------

std::optional<SavedPlan> Series::draftFromCurrentPlan() const {
  const Plan& plan = core_.plan;
  const Channel* channel = core_.channels.selectedChannel();
  const Json* profile = core_.session.selectedProfile();
  if (!channel || !profile) return std::nullopt;
  const bool byProgramme = plan.typeEnregistrement == "programme" && plan.showTypeEnregistrement;
  if (!byProgramme && plan.typeEnregistrement != "horaire") return std::nullopt;

  SavedPlan draft;
  draft.kind = byProgramme ? PlanKind::kProgramme : PlanKind::kTimeRange;
  draft.profile = idOf(*profile);
  draft.channelId = js::jsText(channel->id);
  draft.channelName = channel->name;
  draft.margeBefore = plan.margeBefore;
  draft.margeAfter = plan.margeAfter;
  const auto chosen = core_.guide.selectedProgrammes();
  if (!chosen.empty()) draft.title = withoutEpisodeSuffix(chosen.front().title);
  if (byProgramme) {
    if (chosen.empty()) return std::nullopt;
    draft.after = chosen.front().startTime.substr(0, 5);
    draft.before = chosen.front().endTime.substr(0, 5);
  } else {
    const auto details = plan.enregistrementDetails();
    if (!details) return std::nullopt;
    draft.after = details->startTime;
    draft.before = details->endTime;
  }
  // The week days the user booked; all seven, or every broadcast ticked, is every broadcast.
  std::set<int> days;
  for (const auto& t : plan.enregistrementsToDo) days.insert(parisWeekday(t.start));
  // The days the check found already booked were chosen too.
  if (check_.made && check_.generation == plan.generation())
    for (const auto& l : check_.lines) days.insert(parisWeekday(l.candidate.start));
  bool everyBroadcast = days.size() >= 7;
  if (byProgramme && !core_.search.similarPrograms.empty()) {
    everyBroadcast =
        std::all_of(core_.search.similarPrograms.begin(), core_.search.similarPrograms.end(),
                    [](const auto& day) { return day.second.selected; });
  }
  if (!everyBroadcast) draft.weekdays.assign(days.begin(), days.end());
  draft.savedAt = core_.now();
  draft.id = series::planIdentity(draft);
  return draft;
}

void Series::saveCurrentPlan() {
  auto drafts = draftsFromCurrentPlan();
  if (drafts.empty()) return;
  const std::vector<SavedPlan> before = plans;
  for (auto& d : drafts) series::upsertPlan(plans, std::move(d));
  if (!store()) {
    plans = before;  // the list shown is the list kept
    return;
  }
  saveMessage_ = drafts.size() == 1
                     ? "Série enregistrée : elle sera renouvelée à chaque ouverture de velmo."
                     : std::to_string(drafts.size()) +
                           " séries enregistrées (une par programme choisi) : elles seront "
                           "renouvelées à chaque ouverture de velmo.";
}

// A plan of several consecutive programmes is saved as one series per programme, so that each
// is found again by its own title and time.
std::vector<SavedPlan> Series::draftsFromCurrentPlan() const {
  auto draft = draftFromCurrentPlan();
  if (!draft) return {};
  const auto chosen = core_.guide.selectedProgrammes();
  if (draft->kind != PlanKind::kProgramme || chosen.size() < 2) return {*draft};
  std::vector<SavedPlan> out;
  for (const auto& programme : chosen) {
    SavedPlan one = *draft;
    one.title = withoutEpisodeSuffix(programme.title);
    one.after = programme.startTime.substr(0, 5);
    one.before = programme.endTime.substr(0, 5);
    if (one.title.empty() || one.after.size() != 5 || one.before.size() != 5) continue;
    one.id = series::planIdentity(one);
    if (std::none_of(out.begin(), out.end(), [&](const SavedPlan& p) { return p.id == one.id; }))
      out.push_back(std::move(one));
  }
  return out;
}

void Series::deletePlan(const std::string& id) {
  const auto before = plans.size();
  plans.erase(
      std::remove_if(plans.begin(), plans.end(), [&](const SavedPlan& p) { return p.id == id; }),
      plans.end());
  if (plans.size() == before) return;
  if (!store()) importMessage_ = saveMessage_;
  renewal_.plans.erase(std::remove_if(renewal_.plans.begin(), renewal_.plans.end(),
                                      [&](const PlanPreview& p) { return p.plan.id == id; }),
                       renewal_.plans.end());
}

void Series::updatePlan(const std::string& id, const Json& changes) {
  const auto it =
      std::find_if(plans.begin(), plans.end(), [&](const SavedPlan& p) { return p.id == id; });
  if (it == plans.end() || !changes.is_object()) return;
  // The changed plan goes through the same reading as a stored one, so every rule holds.
  nlohmann::ordered_json merged = series::planToJson(*it);
  for (const char* key :
       {"margeBefore", "margeAfter", "tolerance", "paused", "endsOn", "keep", "newEpisodesOnly"})
    if (const Json* v = js::member(changes, key)) merged[key] = *v;
  series::PlanList read = series::readPlans("[" + merged.dump() + "]");
  if (read.plans.size() != 1) {
    updateMessage_ = read.skipped.empty() ? "Ce réglage n'est pas valable." : read.skipped.front();
    return;
  }
  const SavedPlan previous = *it;
  *it = std::move(read.plans.front());
  if (!store()) {
    *it = previous;
    updateMessage_ = saveMessage_;
    return;
  }
  updateMessage_ = "Réglages de la série enregistrés.";
}

void Series::importPlans(const std::string& text) {
  series::PlanList read = series::readPlans(text);
  importError_ = !read.error.empty();
  if (importError_) {
    importMessage_ = "Ce fichier n'a pas pu être importé : " + read.error;
    if (importMessage_.back() != '.') importMessage_ += '.';
    return;
  }
  const std::size_t count = read.plans.size();
  const std::vector<SavedPlan> previous = plans;
  for (auto& p : read.plans) series::upsertPlan(plans, std::move(p));
  if (!store()) {
    plans = previous;
    importError_ = true;
    importMessage_ = saveMessage_;
    return;
  }
  importMessage_ = count == 0   ? "Ce fichier ne contient aucune série lisible."
                   : count == 1 ? "1 série importée."
                                : std::to_string(count) + " séries importées.";
  importError_ = count == 0;
  for (const auto& line : read.skipped) importMessage_ += " " + line;
}

void Series::exportPlans() {
  offerDownload("velmo-series.json", "application/json", series::plansToJson(plans));
}

void Series::offerDownload(std::string name, std::string mime, std::string text) {
  download_.sequence += 1;
  download_.name = std::move(name);
  download_.mime = std::move(mime);
  download_.text = std::move(text);
}

void Series::downloadTaken(int sequence) {
  if (sequence == download_.sequence) download_.text.clear();
}

void Series::downloadCalendar() {
  std::vector<calendar::CalendarEvent> events;
  const std::int64_t now = core_.now() / 1000;
  for (const auto& r : core_.recordings.records) {
    if (r.end <= now) continue;  // the calendar shows what is to come, as the renewer's does
    calendar::CalendarEvent e;
    e.recordingId = js::jsText(r.id);
    e.channel = channelNameOf(r.channel_id);
    e.title = r.title.empty() ? r.name : r.title;
    e.start = r.start - r.marginBefore;
    e.end = r.end;
    e.description = r.status == "pending" ? "Enregistrement à venir sur Free TV (OQEE)."
                                          : "Enregistrement disponible sur Free TV (OQEE).";
    events.push_back(std::move(e));
  }
  offerDownload("velmo-enregistrements.ics", "text/calendar",
                calendar::writeICalendar(events, now));
}

// ---- Look-ups ------------------------------------------------------------------------------

const Json* Series::profileById(const Json& id) const {
  for (const auto& p : core_.session.profiles)
    if (const Json* pid = js::member(p, "id"); pid && *pid == id) return &p;
  return nullptr;
}

Json Series::channelIdValue(const std::string& channelId) const {
  for (const auto& c : core_.channels.channels)
    if (js::jsText(c.id) == channelId) return c.id;
  const bool digits = !channelId.empty() && channelId.size() < 16 &&
                      channelId.find_first_not_of("0123456789") == std::string::npos;
  return digits ? Json(std::stoll(channelId)) : Json(channelId);
}

std::string Series::channelNameOf(const Json& channelId) const {
  if (channelId.is_null()) return {};
  const std::string id = js::jsText(channelId);
  for (const auto& c : core_.channels.channels)
    if (js::jsText(c.id) == id) return c.name;
  return {};
}

// ---- Watcher -------------------------------------------------------------------------------

bool Series::watch() {
  bool changed = false;
  if (!loaded_) {
    loadStored();
    changed = true;
  }
  // On start, once logged in: the saved plans are looked at again.
  if (!startChecked_ && !plans.empty() && !core_.session.token.empty() &&
      !core_.session.profiles.empty()) {
    startChecked_ = true;
    evaluate();
    changed = true;
  }
  return changed;
}

// ---- Snapshot ------------------------------------------------------------------------------

Json Series::forecastJson(const Forecast& f) const {
  Json out = Json::object();
  out["known"] = f.known;
  out["profileName"] = f.profileName;
  out["added"] = vt::secondsToReadableFormat(f.added);
  if (!f.known) return out;
  out["used"] = vt::secondsToReadableFormat(f.used);
  out["allowance"] = vt::secondsToReadableFormat(f.allowance);
  const double left = f.allowance - f.used;
  out["remaining"] = vt::secondsToReadableFormat(left > 0 ? left : 0);
  const bool exceeds = f.used + f.added > f.allowance;
  out["exceeds"] = exceeds;
  out["warning"] = exceeds ? "Attention : avec ces enregistrements, vous dépasseriez votre quota "
                             "gratuit de " +
                                 vt::secondsToReadableFormat(f.used + f.added - f.allowance) + "."
                           : "";
  return out;
}

// "Dernier passage du renouvellement : lundi 5 janvier 2026 à 07:30 – 2 enregistrements
// programmés, 1 supprimé, aucun échec."
Json Series::lastRunJson() const {
  if (!lastRun_) return nullptr;
  const series::LastRun& run = *lastRun_;
  const auto count = [](int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n > 1 ? many : one);
  };
  std::string text =
      "Dernier passage du renouvellement : " +
      vt::newIntlDateTimeFormat(vt::toInstant(run.at), vt::Format::kLongDateTime) + " – " +
      (run.booked == 0
           ? std::string("rien de nouveau à programmer")
           : count(run.booked, "enregistrement programmé", "enregistrements programmés"));
  if (run.deleted > 0) text += ", " + count(run.deleted, "supprimé", "supprimés");
  text += run.failed == 0 ? ", aucun échec" : ", " + count(run.failed, "échec", "échecs");
  if (run.skipped > 0)
    text +=
        ", " + count(run.skipped, "série ignorée car illisible", "séries ignorées car illisibles");
  text += ".";
  return Json::object({{"text", text}, {"ok", run.ok}, {"failures", run.failures}});
}

Json Series::previewLinesJson(const std::vector<PreviewLine>& lines) const {
  Json out = Json::array();
  for (const auto& l : lines)
    out.push_back(Json::object({{"label", l.label},
                                {"title", l.candidate.title},
                                {"fate", std::string(series::fateKey(l.fate))},
                                {"reason", std::string(series::fateText(l.fate))}}));
  return out;
}

Json Series::deletionsJson(const PlanPreview& p) const {
  Json out = Json::array();
  for (const auto& d : p.deletions)
    out.push_back(
        Json::object({{"label", d.label},
                      {"title", d.recording.title},
                      {"reason", "Supprimé : la série garde ses " + std::to_string(p.plan.keep) +
                                     (p.plan.keep == 1 ? " enregistrement le plus récent"
                                                       : " enregistrements les plus récents")}}));
  return out;
}

Json Series::snapshotJson() const {
  Json out = Json::object();
  out["show"] = showSeries;
  Json list = Json::array();
  for (const auto& p : plans)
    list.push_back(Json::object(
        {{"id", p.id},
         {"kind", p.kind == PlanKind::kProgramme ? "programme" : "horaire"},
         {"label", planLabel(p)},
         {"schedule", planSchedule(p)},
         {"margins", "marges de " + std::to_string(p.margeBefore) + " et " +
                         std::to_string(p.margeAfter) + " min"},
         {"savedAt", p.savedAt > 0 ? vt::newIntlDateTimeFormat(p.savedAt, vt::Format::kLongDate)
                                   : std::string()},
         {"margeBefore", p.margeBefore},
         {"margeAfter", p.margeAfter},
         {"tolerance", p.tolerance},
         {"paused", p.paused},
         {"endsOn", p.endsOn},
         {"keep", p.keep},
         {"newEpisodesOnly", p.newEpisodesOnly}}));
  out["plans"] = std::move(list);
  out["problem"] = problem_;
  out["skipped"] = skipped_;
  out["hasDamagedCopy"] = hasDamagedCopy_;
  out["importMessage"] = Json::object({{"error", importError_}, {"text", importMessage_}});
  out["updateMessage"] = updateMessage_;
  out["fileMessage"] = fileMessage_;
  out["lastRun"] = lastRunJson();

  // "Enregistrer cette série", after a recurring plan of the user's ran and booked something.
  const Plan& plan = core_.plan;
  bool offer = core_.execution.loadingProgrammer && plan.enregistrementsAllDone() &&
               plan.generation() != renewalGeneration_ &&
               std::any_of(plan.enregistrementsToDo.begin(), plan.enregistrementsToDo.end(),
                           [](const RecordingTask& t) { return t.done; });
  bool saved = false;
  if (offer) {
    const auto drafts = draftsFromCurrentPlan();
    offer = !drafts.empty();
    saved = offer && std::all_of(drafts.begin(), drafts.end(), [&](const SavedPlan& d) {
              return std::any_of(plans.begin(), plans.end(),
                                 [&](const SavedPlan& p) { return p.id == d.id; });
            });
  }
  out["saveOffer"] = Json::object({{"show", offer}, {"saved", saved}, {"message", saveMessage_}});

  // The check of the ordinary plan, and its forecast.
  Json check = Json::object();
  const bool current = check_.made && check_.generation == plan.generation();
  check["made"] = current;
  check["error"] = current ? check_.error : "";
  check["lines"] = current ? previewLinesJson(check_.lines) : Json::array();
  Forecast f;
  f.known = plan.quota.totalFreeSeconds > 0 || plan.quota.currentSeconds > 0;
  f.used = plan.quota.currentSeconds;
  f.allowance = plan.quota.totalFreeSeconds;
  for (const auto& t : plan.enregistrementsToDo)
    f.added += static_cast<double>(t.end - t.start + t.marge_before.value_or(0) +
                                   t.marge_after.value_or(0));
  check["forecast"] = forecastJson(f);
  out["check"] = std::move(check);

  Json renewal = Json::object();
  static const char* const kStatus[] = {"idle", "checking", "ready", "booking", "booked"};
  renewal["status"] = kStatus[static_cast<int>(renewal_.status)];
  renewal["toBook"] = renewal_.toBook();
  int toDelete = 0;
  for (const auto& p : renewal_.plans)
    if (p.error.empty()) toDelete += static_cast<int>(p.deletions.size());
  renewal["toDelete"] = toDelete;
  renewal["dismissed"] = renewal_.dismissed;
  renewal["message"] = renewal_.message;
  Json previews = Json::array();
  for (const auto& p : renewal_.plans)
    previews.push_back(Json::object({{"id", p.plan.id},
                                     {"label", planLabel(p.plan)},
                                     {"schedule", planSchedule(p.plan)},
                                     {"error", p.error},
                                     {"lines", previewLinesJson(p.lines)},
                                     {"deletions", deletionsJson(p)}}));
  renewal["plans"] = std::move(previews);
  Json moved = Json::array();
  static const char* const kMovedState[] = {"offered", "working", "done", "failed"};
  for (const auto& m : renewal_.moved) {
    auto when = [](std::int64_t s) {
      return vt::newIntlDateTimeFormat(vt::toInstant(s), vt::Format::kLongDateTime);
    };
    moved.push_back(Json::object(
        {{"key", m.key},
         {"title", m.moved.now.title},
         {"channelName", m.channelName},
         {"from", when(m.moved.recording.start)},
         {"to", when(m.moved.now.start)},
         {"toTime", vt::newIntlDateTimeFormat(vt::toInstant(m.moved.now.start), vt::Format::kTime)},
         {"state", kMovedState[static_cast<int>(m.state)]},
         {"message", m.message}}));
  }
  renewal["moved"] = std::move(moved);
  Json forecasts = Json::array();
  for (const auto& fc : renewal_.forecasts) forecasts.push_back(forecastJson(fc));
  renewal["forecasts"] = std::move(forecasts);
  out["renewal"] = std::move(renewal);

  out["download"] = download_.text.empty() ? Json(nullptr)
                                           : Json::object({{"sequence", download_.sequence},
                                                           {"name", download_.name},
                                                           {"mime", download_.mime},
                                                           {"text", download_.text}});
  return out;
}

}  // namespace velmo::core
