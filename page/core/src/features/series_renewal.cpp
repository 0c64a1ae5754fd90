// Looking at the saved plans again: what each one matches now and the fate of every broadcast,
// the programmes that moved, the quota forecast; then booking the new broadcasts through the
// ordinary execution, and re-booking a moved programme. Also the same check on an ordinary
// recurring plan before its quota dialog.
#include <algorithm>
#include <charconv>

#include "core.h"
#include "features/series.h"
#include "velmo/series/candidates.h"
#include "velmo/series/episode.h"
#include "velmo/series/search_window.h"
#include "velmo/time/formats.h"

namespace velmo::core {
namespace vt = velmo::time;
using series::BookedRecording;
using series::Candidate;
using series::Fate;
using series::PlanKind;
using series::SavedPlan;

namespace {

// Six hours in seconds (21600). Guide requests start on a multiple of it, so different times in
// the same six hours share one cached answer.
constexpr std::int64_t kGuideWindow = 6 * 3600;
// Counts the realignments that may follow the first request, so guideWindow sends at most four
// requests for one window.
constexpr int kMaxAlignments = 3;
// Time-range plans are booked as far as the day list reaches.
constexpr std::int64_t kRangeReach = 13 * 86400;

constexpr const char* kProfileGone =
    "Le profil Free TV (OQEE) de cette série n'existe plus : supprimez-la ou enregistrez-la à "
    "nouveau.";
constexpr const char* kRecordsUnreadable =
    "Vos enregistrements n'ont pas pu être lus : Free TV (OQEE) ne répond pas ou sa réponse est "
    "illisible. Réessayez plus tard.";
constexpr const char* kSearchUnanswered =
    "Le service de recherche de programmes ne répond pas : réessayez plus tard.";
constexpr const char* kSearchFailed = "La recherche des diffusions de cette série n'a pas abouti.";
// Shown beside a list left as it was: checkPlannedTasks lets the plan go on when the recordings
// cannot be read.
constexpr const char* kCheckUnreadable =
    "Vos enregistrements existants n'ont pas pu être vérifiés (Free TV (OQEE) ne répond pas ou sa "
    "réponse est illisible) : aucune diffusion n'a été retirée de la liste.";

// Ids become text so that they compare with the text ids of plans and candidates. A null channel
// becomes an empty text.
BookedRecording bookedOf(const oqee::MyRecord& r) {
  return BookedRecording{js::jsText(r.id),
                         r.channel_id.is_null() ? std::string() : js::jsText(r.channel_id),
                         r.title,
                         r.start,
                         r.end,
                         r.marginBefore};
}

std::vector<BookedRecording> bookedOf(const std::vector<oqee::MyRecord>& records) {
  std::vector<BookedRecording> out;
  for (const auto& r : records) out.push_back(bookedOf(r));
  return out;
}

std::string clock(std::int64_t seconds) {
  return vt::newIntlDateTimeFormat(vt::toInstant(seconds), vt::Format::kTime);
}

// A programme is labelled by its day and start alone, while a time range also shows its end. The
// label later serves as the task's occurrence text when the line is booked.
std::string lineLabel(const Candidate& c, PlanKind kind) {
  const std::string day = vt::newIntlDateTimeFormat(vt::toInstant(c.start), vt::Format::kLongDate);
  if (kind == PlanKind::kProgramme) return day + " (" + clock(c.start) + ")";
  return day + " (" + clock(c.start) + " – " + clock(c.end) + ")";
}

// A deletion the operator acknowledged: delivered, not an error status, and no "success": false.
bool deletionDone(const HttpResult& removed) {
  // Both tests come before the body is read: an error status is a failure whatever the body says.
  if (!removed.delivered || removed.status >= 400) return false;
  const auto answer = oqee::answerObject(removed.body);
  if (!answer) return true;  // an empty acknowledgement
  const Json* success = js::member(*answer, "success");
  // A missing "success" member counts as done; one that is present has to be true.
  return !success || js::isTrue(success);
}

}  // namespace

// The title a task was made for, from the guide or the programme search.
std::string Series::titleOfTask(const RecordingTask& task) const {
  // The guide is tried first because it matches on the broadcast's own id. An entry with an empty
  // title is passed over so that the search can still supply one.
  for (const auto& p : core_.guide.programmes)
    if (p.diffusion_id == task.diffusion_id && !p.title.empty()) return p.title;
  // Search results are matched by start time alone, the channel not being compared here.
  for (const auto& [label, day] : core_.search.similarPrograms)
    for (const auto& b : day.horaires)
      if (b.start == task.start) return b.title;
  // An empty title means neither source knew the task. The caller still judges it, with its
  // channel and times.
  return {};
}

// Counted afresh from the lines at each call, so it follows any line removed from a preview. Two
// plans with 3 and 2 lines to book give 5; a plan in error adds nothing.
int Renewal::toBook() const {
  int n = 0;
  for (const auto& p : plans)
    if (p.error.empty())
      n += static_cast<int>(std::count_if(p.lines.begin(), p.lines.end(), [](const PreviewLine& l) {
        return l.fate == Fate::kToBook;
      }));
  return n;
}

// ---- Reads ---------------------------------------------------------------------------------

Task<std::optional<std::vector<oqee::MyRecord>>> Series::recordsOf(const Json& profileId) {
  // An absent result means the list could not be read, whereas an empty list means there are no
  // recordings. Callers must keep the two apart: taking a failure for an empty list would offer
  // again what is already booked.
  HttpResult result = co_await runtime().http(
      oqee::myListRequest(settings().operatorApiBase, core_.session.token, profileId));
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer) co_return std::nullopt;
  oqee::MyList list = oqee::readMyList(*answer, oqee::channelIdToIcon(core_.channels.channels));
  if (list.outcome != oqee::Outcome::kOk) co_return std::nullopt;
  co_return std::move(list.records);
}

Task<std::optional<oqee::Quota>> Series::quotaOf(const Json& profileId) {
  HttpResult result = co_await runtime().http(
      oqee::quotaRequest(settings().operatorApiBase, profileId, core_.session.token));
  // A quota that cannot be read does not stop an evaluation: the forecast just stays marked as not
  // known.
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  if (!answer) co_return std::nullopt;
  co_return oqee::readQuota(*answer);
}

// The guide window that holds `at`, following the operator's alignment answers; silent on
// failure (the caller decides what a missing window means).
Task<std::optional<std::vector<oqee::Programme>>> Series::guideWindow(const Json& profileId,
                                                                      const Json& channelId,
                                                                      std::int64_t at) {
  // Rounds down to a multiple of six hours; the second modulo keeps the rounding downward for
  // negative times too. For 50000 the remainder is 6800, so the window starts at 43200.
  std::int64_t ts = at - ((at % kGuideWindow) + kGuideWindow) % kGuideWindow;
  // Profile and channel are both part of the key, so an answer obtained for one profile is not
  // reused for another.
  const std::string key = js::dumpJson(profileId) + "|" + js::dumpJson(channelId) + "|";
  if (auto it = windows_.find(key + std::to_string(ts)); it != windows_.end()) co_return it->second;
  // The realignment below may change ts. The answer is stored under the start first asked for,
  // otherwise the next lookup for the same time would miss the cache.
  const std::int64_t asked = ts;
  for (int attempt = 0; attempt <= kMaxAlignments; ++attempt) {
    const std::string address =
        oqee::guideOperatorAddress(settings().operatorApiBase, channelId, std::to_string(ts));
    HttpResult result = co_await runtime().http(
        oqee::guideRequest(settings().proxyAddress, address, profileId, core_.session.token));
    auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
    // Failures are not cached, so a later call for the same window asks again.
    if (!answer) co_return std::nullopt;
    oqee::GuideAnswer guide = oqee::readGuide(*answer);
    if (guide.kind == oqee::GuideAnswer::Kind::kAlign) {
      // Fifteen digits at most fit easily in 64 bits, so the conversion below cannot overflow.
      const std::string digits = guide.alignTo.substr(0, 15);
      std::int64_t next = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), next);
      // The whole text has to be a number: an empty one, or one with other characters after the
      // digits, ends the search for this window.
      if (error != std::errc() || end != digits.data() + digits.size()) co_return std::nullopt;
      ts = next;
      continue;
    }
    if (guide.kind != oqee::GuideAnswer::Kind::kOk) co_return std::nullopt;
    // The copy goes into the cache before the next line moves the programmes out; the other way
    // round would store an emptied list.
    windows_[key + std::to_string(asked)] = guide.programmes;
    co_return std::move(guide.programmes);
  }
  // Reached when the fourth request is again answered with an alignment, which keeps two
  // disagreeing answers from looping for ever.
  co_return std::nullopt;
}

// ---- Evaluation ----------------------------------------------------------------------------

Task<bool> Series::evaluatePlan(PlanPreview& preview, std::vector<BookedRecording>& booked) {
  const SavedPlan& plan = preview.plan;
  // The core's clock is in milliseconds, whereas plans, recordings and guide entries are in
  // seconds.
  const std::int64_t now = core_.now() / 1000;
  std::vector<Candidate> candidates;
  // Zero stands for a reach that is not known, and is passed on to the judgement as such if no
  // reply gives one.
  std::int64_t guideEnd = 0;
  if (plan.kind == PlanKind::kProgramme) {
    Search& search = core_.search;
    // The slot widened by the tolerance, as the renewer asks it: a broadcast that moved alone by
    // a few minutes is found, then judged like the others.
    for (const auto& window : series::searchWindows(plan)) {
      // One failed window fails the whole plan, before any line is added: a partial result would
      // look like a complete list of broadcasts.
      SearchReply reply = co_await search.askSearch(
          search.searchRequest(plan.channelName, plan.title, window.after, window.before));
      if (!reply.answered) {
        preview.error = kSearchUnanswered;
        co_return false;
      }
      if (!reply.success) {
        preview.error = kSearchFailed;
        co_return false;
      }
      // The search result carries no guide id here, so it is left empty and bookRenewal looks it
      // up by start time. Timestamps go from milliseconds to seconds.
      for (const auto& f : reply.found.guide)
        candidates.push_back(Candidate{"", plan.channelId, f.title,
                                       static_cast<std::int64_t>(f.startTimestamp / 1000),
                                       static_cast<std::int64_t>(f.endTimestamp / 1000)});
      if (reply.found.until) {
        const std::int64_t until = static_cast<std::int64_t>(*reply.found.until / 1000);
        // The earliest reach among the windows is kept, since beyond it at least one of them has
        // no answer. Reaches of 1000 and 900 give 900.
        if (guideEnd == 0 || until < guideEnd) guideEnd = until;
      }
    }
    series::keepOncePerStart(candidates);
  } else {
    guideEnd = now + kRangeReach;
    // Slots are generated one day past the reach, 14 days against 13, so the judgement also
    // receives those lying just beyond it.
    candidates = series::timeRangeCandidates(plan, now, guideEnd + 86400);
  }
  const bool byProgramme = plan.kind == PlanKind::kProgramme;
  // Plans hold margins in minutes, recordings in seconds: 5 becomes 300. Time ranges are booked
  // without margins, so both are zero for them.
  const std::int64_t before = byProgramme ? std::int64_t{plan.margeBefore} * 60 : 0;
  const std::int64_t after = byProgramme ? std::int64_t{plan.margeAfter} * 60 : 0;
  // An entry pushed below keeps the broadcast's own start, with the margin before beside it, but
  // its end includes the margin after. From 20:00 to 21:00 with margins of 5 and 10 minutes, it
  // runs from 20:00 to 21:10 with 300 seconds before. Its empty id tells it from a recording that
  // exists.
  for (auto& j : series::judge(candidates, plan.slotRule(), booked, now, guideEnd)) {
    // What this plan books counts as booked for the plans after it.
    if (j.fate == Fate::kToBook)
      booked.push_back(BookedRecording{"", j.candidate.channelId, j.candidate.title,
                                       j.candidate.start, j.candidate.end + after, before});
    // The label is built first because the next line moves the candidate away.
    std::string label = lineLabel(j.candidate, plan.kind);
    preview.lines.push_back(PreviewLine{std::move(j.candidate), j.fate, std::move(label)});
  }
  co_return true;
}

Task<std::vector<MovedOffer>> Series::findMovedOf(const PlanPreview& preview, const Json& profileId,
                                                  const std::vector<BookedRecording>& booked,
                                                  const std::vector<oqee::MyRecord>& records) {
  const SavedPlan& plan = preview.plan;
  const std::int64_t now = core_.now() / 1000;
  // This plan's recordings to come that the search no longer finds at their time.
  std::vector<const oqee::MyRecord*> ours;
  // The pointers gathered here point into the caller's records, which must stay unchanged until
  // this coroutine ends. The episode suffix is removed before comparing, since the plan's title is
  // matched without it.
  for (const auto& r : records) {
    if (r.channel_id.is_null() || js::jsText(r.channel_id) != plan.channelId || r.start <= now ||
        withoutEpisodeSuffix(r.title) != plan.title)
      continue;
    // A line at the same start is enough, whatever its fate: one that is skipped because it is
    // already booked still proves that the programme has not moved.
    const bool stillThere =
        std::any_of(preview.lines.begin(), preview.lines.end(),
                    [&](const PreviewLine& l) { return l.candidate.start == r.start; });
    if (!stillThere) ours.push_back(&r);
  }
  std::vector<MovedOffer> out;
  // Leaves before any guide request when each recording is still at its time.
  if (ours.empty()) co_return out;

  const Json channel = channelIdValue(plan.channelId);
  std::vector<Candidate> guide;
  // Runs parallel to guide: the same index gives the same programme. Candidates hold the id as
  // text, while the booking request needs the original Json value.
  std::vector<Json> guideIds;
  std::vector<series::GuideSpan> read;
  for (const oqee::MyRecord* r : ours) {
    // Every window from four hours before to four hours after the booked start: a move is
    // decided only from a guide read whole around both times.
    const std::int64_t first = r->start - series::kMovedWithinSeconds;
    // A recording at 36000 needs the guide from 21600 to 50400, so the windows starting at 21600
    // and 43200 are read. Recordings close together share windows through the cache.
    for (std::int64_t at = first - ((first % kGuideWindow) + kGuideWindow) % kGuideWindow;
         at <= r->start + series::kMovedWithinSeconds; at += kGuideWindow) {
      auto window = co_await guideWindow(profileId, channel, at);
      if (!window) continue;  // that recording stays undecided
      // Noted only for a window that was read, so findMoved can tell a gap in the guide from a
      // programme that is gone.
      read.push_back(series::GuideSpan{plan.channelId, at, at + kGuideWindow});
      for (const auto& p : *window) {
        const std::string id = js::jsText(p.diffusion_id);
        // A programme that straddles two windows, or a window read for two recordings, would
        // otherwise be listed twice. Skipping it before both pushes keeps the two lists aligned.
        if (std::any_of(guide.begin(), guide.end(),
                        [&](const Candidate& c) { return c.diffusionId == id; }))
          continue;
        guide.push_back(Candidate{id, plan.channelId, p.title, p.start, p.end, p.description});
        guideIds.push_back(p.diffusion_id);
      }
    }
  }
  // Bookings planned earlier in this evaluation have an empty id and are not on the recorder yet,
  // so there is nothing to move.
  std::vector<BookedRecording> real;
  for (const auto& b : booked)
    if (!b.id.empty()) real.push_back(b);
  for (auto& m : series::findMoved(real, guide, read, now)) {
    const auto record = std::find_if(ours.begin(), ours.end(), [&](const oqee::MyRecord* r) {
      return js::jsText(r->id) == m.recording.id;
    });
    // All the profile's recordings were passed in, so a result may belong to another series; it is
    // left to the plan that owns it.
    if (record == ours.end()) continue;
    const auto at = std::find_if(guide.begin(), guide.end(), [&](const Candidate& c) {
      return c.diffusionId == m.now.diffusionId;
    });
    MovedOffer offer;
    offer.key = m.recording.id;
    offer.recordId = (*record)->id;
    // The position in guide is the index into guideIds, so the programme findMoved returns has to
    // be one of the guide entries given to it.
    offer.newDiffusionId = guideIds[static_cast<std::size_t>(at - guide.begin())];
    offer.profile = profileId;
    offer.channelName = plan.channelName;
    offer.margeBefore = plan.margeBefore;
    offer.margeAfter = plan.margeAfter;
    // Comes last because the lookups and the key above still read from m.
    offer.moved = std::move(m);
    out.push_back(std::move(offer));
  }
  co_return out;
}

Detached Series::evaluate() {
  // Starting over would replace the offer an execution may be working from, so only the message
  // changes.
  if (core_.execution.busy()) {
    renewal_.message = kAnotherExecution;
    co_return;
  }
  co_await evaluateNow();
}

Task<bool> Series::evaluateNow() {
  // Each run takes a new number. After each wait on the operator or the search, a run whose number
  // is no longer current returns false and leaves renewal_ to the newer one.
  const std::uint64_t run = ++evaluation_;
  // Starts from an empty offer, which also clears an earlier message and makes a dismissed offer
  // visible again.
  renewal_ = Renewal{};
  renewal_.status = Renewal::Status::kChecking;
  // Guide answers are shared within one evaluation only, so a new one sees programmes that have
  // changed since.
  windows_.clear();
  std::map<std::string, std::vector<oqee::MyRecord>> records;
  std::map<std::string, std::vector<BookedRecording>> booked;
  std::map<std::string, Forecast> forecasts;
  std::vector<std::string> profileOrder;
  std::vector<PlanPreview> previews;
  std::vector<MovedOffer> moved;

  const std::int64_t now = core_.now() / 1000;
  // A copy, because commands may add, change or delete plans while this coroutine waits.
  const std::vector<SavedPlan> list = plans;
  for (const SavedPlan& plan : list) {
    PlanPreview preview{plan, {}, {}, {}};
    const Json* profile = profileById(plan.profile);
    if (!profile) {
      preview.error = kProfileGone;
      previews.push_back(std::move(preview));
      continue;
    }
    const Json profileId = idOf(*profile);
    // Plans of the same profile share one reading of the recordings and quota, one growing list of
    // bookings and one forecast.
    const std::string key = js::dumpJson(profileId);
    if (!records.count(key)) {
      auto got = co_await recordsOf(profileId);
      if (run != evaluation_) co_return false;
      if (!got) {
        preview.error = kRecordsUnreadable;
        // Nothing is stored for the profile on failure, so its next plan tries the reading again.
        previews.push_back(std::move(preview));
        continue;
      }
      booked[key] = bookedOf(*got);
      records[key] = std::move(*got);
      auto quota = co_await quotaOf(profileId);
      if (run != evaluation_) co_return false;
      Forecast f;
      f.profileName = js::textAt(js::member(*profile, "username")).value_or("");
      if (quota) {
        f.known = true;
        f.used = quota->currentSeconds;
        f.allowance = quota->totalFreeSeconds;
      }
      forecasts[key] = f;
      // The maps sort by key; this list keeps the order in which the plans first named each
      // profile.
      profileOrder.push_back(key);
    }
    // The bookings are passed by reference, so plan order matters: a broadcast matched by two
    // plans goes to the first and counts as already booked for the second.
    const bool evaluated = co_await evaluatePlan(preview, booked[key]);
    if (run != evaluation_) co_return false;
    if (evaluated) {
      const bool byProgramme = plan.kind == PlanKind::kProgramme;
      if (byProgramme) {
        auto found = co_await findMovedOf(preview, profileId, booked[key], records[key]);
        if (run != evaluation_) co_return false;
        for (auto& m : found) {
          // The new time of a moved programme is offered as such, not as one more broadcast.
          std::erase_if(preview.lines, [&](const PreviewLine& l) {
            return l.fate == Fate::kToBook && l.candidate.start == m.moved.now.start;
          });
          // Two plans may find the same moved recording; it is offered once, with the margins of
          // the first.
          if (std::none_of(moved.begin(), moved.end(),
                           [&](const MovedOffer& o) { return o.key == m.key; }))
            moved.push_back(std::move(m));
        }
      }
      // A paused series offers no deletions. The recordings read from the operator are used, not
      // the shared bookings, so a broadcast merely planned cannot push an old one out.
      if (!plan.paused)
        for (const auto& r : series::beyondKeep(plan, bookedOf(records[key]), now))
          preview.deletions.push_back(
              Deletion{r, lineLabel(Candidate{"", r.channelId, r.title, r.start, r.end},
                                    PlanKind::kProgramme)});
      // Runs after the moved times were taken out, so those are not counted as extra hours. An
      // hour with margins of 5 and 10 minutes adds 3600 + 900 = 4500 seconds.
      for (const auto& l : preview.lines)
        if (l.fate == Fate::kToBook)
          forecasts[key].added += static_cast<double>(l.candidate.end - l.candidate.start) +
                                  (byProgramme ? (plan.margeBefore + plan.margeAfter) * 60.0 : 0.0);
    }
    previews.push_back(std::move(preview));
  }
  // Everything is published together at the end; until then the views see a check in progress with
  // empty lists.
  renewal_.plans = std::move(previews);
  renewal_.moved = std::move(moved);
  for (const auto& key : profileOrder) renewal_.forecasts.push_back(forecasts[key]);
  renewal_.status = Renewal::Status::kReady;
  co_return true;
}

// ---- Booking -------------------------------------------------------------------------------

Detached Series::bookRenewal() {
  // Refuses a second request while one is booking or once it has booked; a new evaluation is
  // needed to get back to this state.
  if (renewal_.status != Renewal::Status::kReady) co_return;
  if (!core_.execution.claim()) {
    renewal_.message = kAnotherExecution;
    co_return;
  }
  // The destructor gives the execution back at whichever exit the coroutine takes. It is declared
  // after the claim succeeded, so an execution held by someone else is not released.
  struct Release {
    Execution& e;
    ~Release() { e.release(); }
  } release{core_.execution};

  // The offer may have been made hours ago: the clock, the recordings and the guide are read
  // again, and what is booked is what is true now.
  core_.dialogs.showSpinner("Vérification de vos enregistrements…");
  const bool fresh = co_await evaluateNow();
  core_.dialogs.hideSpinner();
  if (!fresh) co_return;
  // Read after the evaluation, which itself raises the number; taken earlier, it would make this
  // booking look outdated at once.
  const std::uint64_t run = evaluation_;

  // Every profile with something to book or delete, in the order of the plans.
  std::vector<Json> profileIds;
  for (const auto& p : renewal_.plans) {
    if (!p.error.empty()) continue;
    const bool work =
        !p.deletions.empty() || std::any_of(p.lines.begin(), p.lines.end(),
                                            [](const auto& l) { return l.fate == Fate::kToBook; });
    if (!work) continue;
    const Json* profile = profileById(p.plan.profile);
    // Several plans may share a profile, which must be worked through once only or its tasks would
    // be booked again.
    if (profile && std::none_of(profileIds.begin(), profileIds.end(),
                                [&](const Json& id) { return id == idOf(*profile); }))
      profileIds.push_back(idOf(*profile));
  }
  if (profileIds.empty()) {
    // The status is still ready here, so the same request can be made again later.
    renewal_.message = "Aucune nouvelle diffusion à programmer.";
    co_return;
  }
  renewal_.status = Renewal::Status::kBooking;
  renewal_.message.clear();

  // Worked from as a copy, since a newer evaluation would replace the plans in renewal_ during the
  // waits below.
  const std::vector<PlanPreview> previews = renewal_.plans;
  int missing = 0;
  int deleted = 0;
  int notDeleted = 0;
  for (const Json& profileId : profileIds) {
    core_.dialogs.showSpinner("Recherche des diffusions dans le guide…");
    std::vector<RecordingTask> tasks;
    // Index i here belongs to task i, so each push to tasks needs one here, even with an empty
    // episode.
    std::vector<std::pair<std::string, std::string>> episodes;  // plan id, episode, per task
    for (const auto& p : previews) {
      if (!p.error.empty() || !(p.plan.profile == profileId)) continue;
      const Json channel = channelIdValue(p.plan.channelId);
      for (const auto& l : p.lines) {
        if (l.fate != Fate::kToBook) continue;
        RecordingTask task;
        task.channel_id = channel;
        task.occurrence = l.label;
        // A time range has no guide entry to look up: its id stays empty, its margins stay unset,
        // and the empty episode keeps it out of the remembered ones.
        if (p.plan.kind == PlanKind::kTimeRange) {
          task.diffusion_id = "";
          task.start = l.candidate.start;
          task.end = l.candidate.end;
          tasks.push_back(std::move(task));
          episodes.emplace_back(p.plan.id, "");
          continue;
        }
        // The search gives times; the recorder wants the guide entry that starts exactly then.
        auto window = co_await guideWindow(profileId, channel, l.candidate.start);
        // A newer evaluation has taken over the offer and the guide cache, so the rest is
        // abandoned. Profiles already handled keep what was booked.
        if (run != evaluation_) {
          core_.dialogs.hideSpinner();
          co_return;
        }
        const oqee::Programme* entry = nullptr;
        if (window)
          for (const auto& e : *window)
            if (e.start == l.candidate.start) entry = &e;
        // Without an exact start there is no id to book with. The broadcast is left out and
        // counted for the closing message, and the others go on.
        if (!entry) {
          ++missing;
          continue;
        }
        // Times come from the guide entry along with its id, so the end is the guide's even if the
        // search gave another.
        task.diffusion_id = entry->diffusion_id;
        task.start = entry->start;
        task.end = entry->end;
        task.marge_before = std::int64_t{p.plan.margeBefore} * 60;
        task.marge_after = std::int64_t{p.plan.margeAfter} * 60;
        tasks.push_back(std::move(task));
        // Built from the guide entry because the search candidate has no description.
        episodes.emplace_back(p.plan.id, series::episodeKey(entry->title, entry->description));
      }
    }
    core_.dialogs.hideSpinner();
    if (!tasks.empty()) {
      const auto& profiles = core_.session.profiles;
      // The execution works on the selected profile, hence one profile at a time, selected before
      // its tasks run.
      for (std::size_t i = 0; i < profiles.size(); ++i)
        if (idOf(profiles[i]) == profileId) core_.session.selectProfile(static_cast<int>(i));
      // The ordinary execution, on a list of its own: one by one, with the pause, outcomes
      // shown.
      core_.reset({});
      core_.plan.enregistrementsToDo = std::move(tasks);
      // Read once the tasks are in place, so the number is that of the list about to run.
      renewalGeneration_ = core_.plan.generation();
      co_await core_.execution.run(true);
      // What velmo booked is remembered for "new episodes only".
      const auto& done = core_.plan.enregistrementsToDo;
      bool remembered = false;
      // Pairs tasks and episodes by position, which relies on the execution keeping the order of
      // its list.
      for (std::size_t i = 0; i < done.size() && i < episodes.size(); ++i) {
        if (!done[i].done || episodes[i].second.empty()) continue;
        // Looks in the live plans by id, not in the copy, so the change is what gets stored and a
        // series deleted meanwhile is skipped.
        for (auto& plan : plans)
          if (plan.id == episodes[i].first && plan.newEpisodesOnly) {
            series::rememberEpisodes(plan, {episodes[i].second});
            remembered = true;
          }
      }
      if (remembered) store();
    }
    // Keeping only the newest N: the recorded broadcasts shown in the offer, one at a time.
    for (const auto& p : previews) {
      if (!p.error.empty() || !(p.plan.profile == profileId)) continue;
      for (const auto& d : p.deletions) {
        // The recording's id was kept as text, so the helper used for channel ids turns it back
        // into a Json value for the request.
        HttpResult removed = co_await runtime().http(
            oqee::deleteRecordRequest(settings().operatorApiBase, channelIdValue(d.recording.id),
                                      profileId, core_.session.token));
        // A refused deletion is counted and the loop goes on, so one failure does not hold back
        // the others.
        if (deletionDone(removed))
          ++deleted;
        else
          ++notDeleted;
      }
    }
  }
  std::string message =
      missing == 0 ? std::string()
      : missing == 1
          ? "1 diffusion n'a pas été retrouvée dans le guide des programmes et n'est pas "
            "programmée."
          : std::to_string(missing) +
                " diffusions n'ont pas été retrouvées dans le guide des programmes et ne sont "
                "pas programmées.";
  // Joins the parts with a space only if something precedes them: with nothing missing and one
  // deletion, the message is that single sentence.
  const auto add = [&](const std::string& more) {
    if (!message.empty()) message += " ";
    message += more;
  };
  if (deleted > 0)
    add(deleted == 1 ? "1 ancien enregistrement supprimé."
                     : std::to_string(deleted) + " anciens enregistrements supprimés.");
  if (notDeleted > 0)
    add(std::to_string(notDeleted) +
        " ancien(s) enregistrement(s) n'ont pas pu être supprimés : supprimez-les dans « Mes "
        "enregistrements ».");
  renewal_.status = Renewal::Status::kBooked;
  renewal_.message = message;
}

Detached Series::rebookMoved(std::string key) {
  // The offer is looked up by key each time because a new evaluation replaces the list, which
  // would leave an earlier pointer dangling.
  auto find = [&]() -> MovedOffer* {
    for (auto& m : renewal_.moved)
      if (m.key == key) return &m;
    return nullptr;
  };
  MovedOffer* offer = find();
  // An offer being worked on or done is refused, so a double click cannot book twice. A failed one
  // may be tried again.
  if (!offer || offer->state == MovedOffer::State::kWorking ||
      offer->state == MovedOffer::State::kDone)
    co_return;
  if (!core_.execution.claim()) {
    offer->message = kAnotherExecution;
    co_return;
  }
  struct Release {
    Execution& e;
    ~Release() { e.release(); }
  } release{core_.execution};
  const std::uint64_t run = evaluation_;
  // The requests below use this copy, as the offer itself may vanish during the first wait.
  const MovedOffer what = *offer;
  offer->state = MovedOffer::State::kWorking;
  offer->message.clear();
  core_.dialogs.showSpinner("Déplacement de l'enregistrement…");
  // The spinner is hidden in any case, but the outcome is written only if the offer still comes
  // from the same evaluation.
  auto finish = [&](MovedOffer::State state, std::string message) {
    core_.dialogs.hideSpinner();
    if (run != evaluation_) return;
    if (MovedOffer* o = find()) {
      o->state = state;
      o->message = std::move(message);
    }
  };

  std::optional<Json> rights = co_await core_.execution.getRightsProxad();
  if (!rights) {
    finish(MovedOffer::State::kFailed,
           std::string(oqee::kRightsError) + " L'ancien enregistrement est gardé.");
    co_return;
  }
  // The recorder takes one creation at a time, spaced as in every execution.
  co_await runtime().delay(Execution::kPauseBetweenCreationsMs);
  oqee::RecordTask task{channelIdValue(what.moved.now.channelId),
                        what.newDiffusionId,
                        what.moved.now.start,
                        what.moved.now.end,
                        std::int64_t{what.margeBefore} * 60,
                        std::int64_t{what.margeAfter} * 60};
  HttpResult created = co_await runtime().http(oqee::createRecordRequest(
      settings().operatorApiBase, task, *rights, what.profile, core_.session.token));
  auto answer = created.delivered ? oqee::answerObject(created.body) : std::nullopt;
  oqee::CreateOutcome outcome = answer ? oqee::readCreateRecord(*answer) : oqee::CreateOutcome{};
  if (outcome.kind != oqee::CreateOutcome::Kind::kDone) {
    // The causes are tested from the outside in: no delivery, then an unreadable answer, then the
    // operator's own reason if it gave one.
    const std::string why =
        !created.delivered ? "Free TV (OQEE) ne répond pas"
        : outcome.kind == oqee::CreateOutcome::Kind::kInvalid
            ? "la réponse de Free TV (OQEE) est illisible"
            : (outcome.error.empty() ? std::string("refusé par Free TV (OQEE)") : outcome.error);
    finish(MovedOffer::State::kFailed, "La nouvelle diffusion n'a pas pu être programmée (" + why +
                                           "). L'ancien enregistrement est gardé.");
    co_return;
  }
  // The old recording goes only once the new one is on the recorder.
  auto records = co_await recordsOf(what.profile);
  // The answer to the creation is not enough: the new start and channel must show up in a fresh
  // reading. An unreadable list counts as absent, which keeps the old recording.
  const bool onRecorder =
      records && std::any_of(records->begin(), records->end(), [&](const oqee::MyRecord& r) {
        return r.start == what.moved.now.start && !r.channel_id.is_null() &&
               js::jsText(r.channel_id) == what.moved.now.channelId;
      });
  if (!onRecorder) {
    finish(MovedOffer::State::kFailed,
           "La nouvelle diffusion a été demandée mais n'apparaît pas dans vos enregistrements. "
           "L'ancien enregistrement est gardé.");
    co_return;
  }
  HttpResult removed = co_await runtime().http(oqee::deleteRecordRequest(
      settings().operatorApiBase, what.recordId, what.profile, core_.session.token));
  if (!deletionDone(removed)) {
    // Done rather than failed, because the new recording exists: a failed offer could be started
    // again and would book it twice.
    finish(MovedOffer::State::kDone,
           "La nouvelle diffusion est programmée, mais l'ancien enregistrement n'a pas pu être "
           "supprimé : supprimez-le dans « Mes enregistrements ».");
    co_return;
  }
  finish(MovedOffer::State::kDone, "Reprogrammé à " + clock(what.moved.now.start) +
                                       " ; l'ancien enregistrement a été supprimé.");
}

// ---- The ordinary recurring plan -----------------------------------------------------------

Task<bool> Series::checkPlannedTasks() {
  Plan& plan = core_.plan;
  // Identifies the list being checked. If it changes while the recordings are read, the result is
  // false and the new list is left untouched.
  const std::uint64_t generation = plan.generation();
  check_ = PlanCheck{};
  check_.generation = generation;
  const Json profileId = core_.session.selectedProfileId();
  // Without a selected profile there is nothing to compare with: the plan goes on, and the check
  // stays marked as not made.
  if (profileId.is_null()) co_return true;
  auto records = co_await recordsOf(profileId);
  if (generation != plan.generation()) co_return false;
  check_.made = true;
  if (!records) {
    check_.error = kCheckUnreadable;
    co_return true;
  }
  std::vector<Candidate> candidates;
  for (const auto& t : plan.enregistrementsToDo)
    candidates.push_back(Candidate{js::jsText(t.diffusion_id), js::jsText(t.channel_id),
                                   titleOfTask(t), t.start, t.end});
  // A broadcast on air may still be recorded from now on: the operator decides, not "past".
  auto judged = series::judge(candidates, series::SlotRule{}, bookedOf(*records), 0, 0);
  std::vector<RecordingTask> kept;
  // Result i is taken for task i, so the judgement has to return the candidates in the order they
  // were given.
  for (std::size_t i = 0; i < judged.size() && i < plan.enregistrementsToDo.size(); ++i) {
    const RecordingTask& t = plan.enregistrementsToDo[i];
    Fate fate = judged[i].fate;
    // Candidates carry no margins, so the full length is worked out here, an unset margin counting
    // as zero: 3600 + 300 + 600 gives 4500 seconds.
    const std::int64_t length =
        t.end - t.start + t.marge_before.value_or(0) + t.marge_after.value_or(0);
    // Only a task still to be booked can become too long, so a reason already found is not
    // overwritten.
    if (fate == Fate::kToBook && length > series::kMaxRecordingSeconds) fate = Fate::kTooLong;
    // Dropped tasks get a line too, which is how the views can say why each one is gone.
    check_.lines.push_back(PreviewLine{judged[i].candidate, fate, t.occurrence});
    if (fate == Fate::kToBook) kept.push_back(t);
  }
  // Replaced after the loop, which reads the old list by reference. The result may be empty, and
  // true is still returned.
  plan.enregistrementsToDo = std::move(kept);
  co_return true;
}

}  // namespace velmo::core
