/*
 * Runs the saved plans one after the other against a single logged-in session and collects what
 * happened in a Report. For each plan, recordings whose programme moved are followed first, then
 * candidates are gathered, judged and booked, and finally old recordings beyond the plan's keep
 * count are deleted. The recordings and quota of a profile are read on first need and shared by
 * its later plans, so the steps must keep that list in step with what they create and delete.
 * Failures become texts in the report, and after a successful login no failure of one plan stops
 * the next.
 */
#include "renewal.h"

#include <algorithm>
#include <map>

#include "velmo/series/candidates.h"
#include "velmo/series/episode.h"
#include "velmo/series/search_window.h"
#include "velmo/time/formats.h"
#include "velmo/time/paris.h"

namespace velmo::renewer {
namespace {

using velmo::series::BookedRecording;
using velmo::series::Candidate;
using velmo::series::Fate;
using velmo::series::PlanKind;
using velmo::series::SavedPlan;

// How far ahead time-range plans are booked: the thirteen days the page offers.
constexpr std::int64_t kRangeReach = 13 * 86400;

std::string withoutEpisodeSuffix(const std::string& title) {
  return std::string(velmo::series::titleWithoutEpisode(title));
}

// Whether the recorder now holds a recording of `c` (read back after creating it).
bool readBack(OperatorSession& session, const Json& profile, const Candidate& c,
              std::vector<BookedRecording>& booked) {
  // The caller's list is replaced only when the read succeeds. A failed read counts as not
  // confirmed, so followMoved then keeps the old recording.
  auto list = session.recordings(profile);
  if (!list.value) return false;
  booked = std::move(*list.value);
  return std::any_of(booked.begin(), booked.end(), [&](const BookedRecording& r) {
    return r.channelId == c.channelId && r.start == c.start && !r.id.empty();
  });
}

// The programme search over the plan's slot widened by its tolerance (two windows when it runs
// past midnight): a broadcast that moved alone by a few minutes is found, then judged.
Got<SearchFound> searchPlan(OperatorSession& session, const SavedPlan& plan) {
  // Starts with an empty value so that the windows can be merged into it. One failed window fails
  // the whole search, so a partial result is never passed on as complete.
  Got<SearchFound> all{SearchFound{}, ""};
  for (const auto& window : velmo::series::searchWindows(plan)) {
    auto found =
        session.search(plan.channelName, plan.channelId, plan.title, window.after, window.before);
    if (!found.value) return found;
    for (auto& c : found.value->broadcasts) all.value->broadcasts.push_back(std::move(c));
    // Keeps the earliest known end over the windows, 0 meaning not given: 0 then 500 gives 500,
    // and 500 then 300 gives 300.
    if (found.value->until > 0 && (all.value->until == 0 || found.value->until < all.value->until))
      all.value->until = found.value->until;
  }
  velmo::series::keepOncePerStart(all.value->broadcasts);
  return all;
}

// Looks for upcoming recordings of this plan whose broadcast has changed time, books the new time
// and only then removes the old recording. A recording belongs to the plan when it is on the same
// channel, starts after now and has exactly the plan's title once the episode suffix is dropped.
// In a dry run the moves are reported but nothing is written.
void followMoved(OperatorSession& session, const Json& profile, const SavedPlan& plan,
                 std::vector<BookedRecording>& booked, std::int64_t now, bool dryRun,
                 const std::function<void()>& pause, PlanReport& report) {
  std::vector<BookedRecording> ours;
  for (const auto& r : booked) {
    if (r.channelId == plan.channelId && r.start > now &&
        withoutEpisodeSuffix(r.title) == plan.title) {
      ours.push_back(r);
    }
  }
  if (ours.empty()) return;
  std::vector<Candidate> guide;
  std::vector<GuideEntry> entries;
  std::vector<velmo::series::GuideSpan> read;
  for (const auto& r : ours) {
    // Every window from four hours before to four hours after the booked start: a move is
    // decided only from a guide read whole around both times.
    const std::int64_t first = r.start - velmo::series::kMovedWithinSeconds;
    // Rounds down to the six-hour grid; the second modulo keeps the remainder positive even for a
    // negative time. With a start of 100000, first is 85600 and its remainder 20800, so the loop
    // reads the windows at 64800, 86400 and 108000, the last one not after 114400.
    for (std::int64_t at =
             first - ((first % kGuideWindowSeconds) + kGuideWindowSeconds) % kGuideWindowSeconds;
         at <= r.start + velmo::series::kMovedWithinSeconds; at += kGuideWindowSeconds) {
      auto window = session.guideAround(profile, plan.channelId, at);
      if (!window.value) continue;  // an unreadable window leaves this recording undecided
      read.push_back(velmo::series::GuideSpan{plan.channelId, at, at + kGuideWindowSeconds});
      for (auto& e : *window.value) {
        // Recordings close in time share windows, so an entry already met is skipped. The kept
        // GuideEntry is needed later for its Json diffusion id, which createBroadcast takes.
        if (std::none_of(guide.begin(), guide.end(), [&](const Candidate& c) {
              return c.diffusionId == e.candidate.diffusionId;
            })) {
          guide.push_back(e.candidate);
          entries.push_back(e);
        }
      }
    }
  }
  // The recordings not from this plan still count when deciding whether a new time is taken.
  const std::vector<BookedRecording> all = booked;
  // Works on the copy because readBack replaces booked inside this loop. Moves of recordings
  // outside the plan are dropped just below.
  for (auto& m : velmo::series::findMoved(all, guide, read, now)) {
    if (std::none_of(ours.begin(), ours.end(),
                     [&](const BookedRecording& r) { return r.id == m.recording.id; })) {
      continue;
    }
    MovedLine line{m, false, false, ""};
    if (!dryRun) {
      const auto entry = std::find_if(entries.begin(), entries.end(), [&](const GuideEntry& e) {
        return e.candidate.diffusionId == m.now.diffusionId;
      });
      if (entry == entries.end()) continue;
      pause();
      // Margins are kept in minutes in the plan and sent in seconds.
      line.error = session.createBroadcast(profile, entry->diffusionId, plan.margeBefore * 60,
                                           plan.margeAfter * 60);
      // The old task goes only once the new one is on the recorder.
      if (line.error.empty() && !readBack(session, profile, m.now, booked))
        line.error =
            "la nouvelle diffusion n'apparaît pas dans vos enregistrements ; "
            "l'ancien enregistrement est gardé";
      line.rebooked = line.error.empty();
      if (line.rebooked) {
        // A failed removal leaves rebooked true and sets an error, so the same line counts both as
        // a booking and as a failure.
        const std::string removed = session.remove(profile, m.recording.id);
        line.oldDeleted = removed.empty();
        if (!removed.empty()) line.error = "ancien enregistrement non supprimé : " + removed;
        if (line.oldDeleted)
          std::erase_if(booked, [&](const BookedRecording& r) { return r.id == m.recording.id; });
      }
    }
    report.moved.push_back(std::move(line));
  }
}

// Keeping only the newest N: the recorded broadcasts of the plan beyond N are deleted.
void trimToKeep(OperatorSession& session, const Json& profile, const SavedPlan& plan,
                std::vector<BookedRecording>& booked, std::int64_t now, bool dryRun,
                PlanReport& report) {
  // In a dry run the line is still reported, with deleted false and no error. After a real
  // deletion the recording also leaves the shared list, so later plans of the profile no longer
  // see it.
  for (const auto& r : velmo::series::beyondKeep(plan, booked, now)) {
    DeletedLine line{r, false, ""};
    if (!dryRun) {
      line.error = session.remove(profile, r.id);
      line.deleted = line.error.empty();
      if (line.deleted)
        std::erase_if(booked, [&](const BookedRecording& b) { return b.id == r.id; });
    }
    report.deleted.push_back(std::move(line));
  }
}

}  // namespace

int Report::booked() const {
  int n = 0;
  for (const auto& p : plans) {
    for (const auto& b : p.broadcasts) n += b.booked ? 1 : 0;
    for (const auto& m : p.moved) n += m.rebooked ? 1 : 0;
  }
  return n;
}

int Report::deleted() const {
  int n = 0;
  for (const auto& p : plans) {
    for (const auto& m : p.moved) n += m.oldDeleted ? 1 : 0;
    for (const auto& d : p.deleted) n += d.deleted ? 1 : 0;
  }
  return n;
}

std::vector<std::string> Report::failures() const {
  std::vector<std::string> out;
  if (!fatal.empty()) out.push_back(fatal);
  for (const auto& p : plans) {
    // A plan without a title is named by its channel.
    const std::string series =
        "« " + (p.plan.title.empty() ? p.plan.channelName : p.plan.title) + " » : ";
    if (!p.error.empty()) out.push_back(series + p.error);
    for (const auto& b : p.broadcasts)
      if (!b.error.empty()) out.push_back(series + b.error);
    for (const auto& m : p.moved)
      if (!m.error.empty()) out.push_back(series + m.error);
    for (const auto& d : p.deleted)
      if (!d.error.empty()) out.push_back(series + d.error);
  }
  return out;
}

// Counts errors inside plans only. A fatal error or a skipped plan is not included, which is why
// ok() tests those separately.
int Report::failed() const {
  int n = 0;
  for (const auto& p : plans) {
    n += p.error.empty() ? 0 : 1;
    for (const auto& b : p.broadcasts) n += b.error.empty() ? 0 : 1;
    for (const auto& m : p.moved) n += m.error.empty() ? 0 : 1;
    for (const auto& d : p.deleted) n += d.error.empty() ? 0 : 1;
  }
  return n;
}

Report renew(OperatorSession& session, const std::vector<SavedPlan>& plans, std::int64_t now,
             bool dryRun, int pauseMs, const Sleep& sleep, const EpisodeLearned& learned) {
  Report report;
  report.now = now;
  report.dryRun = dryRun;
  if (auto why = session.login(); !why.empty()) {
    report.fatal = why;
    return report;
  }
  // One read of the recordings and the quota per profile, kept up to date as the run books.
  std::map<std::string, std::vector<BookedRecording>> booked;
  std::map<std::string, QuotaForecast> quotas;
  // Called before each creation, and so never in a dry run; a pauseMs of 0 or less means no wait.
  const auto pause = [&] {
    if (pauseMs > 0) sleep(pauseMs);
  };

  for (const auto& plan : plans) {
    PlanReport pr{plan, {}, {}, {}, "", {}};
    const Json* profile = session.profile(plan.profile);
    if (!profile) {
      pr.error = "le profil de cette série n'existe plus chez Free";
      report.plans.push_back(std::move(pr));
      continue;
    }
    const std::string key = velmo::js::jsText(*profile);
    // A failed read of the recordings is not stored, so the next plan of the same profile tries
    // again. A failed quota read does not stop the plan: known stays false and exceeds() then
    // answers false.
    if (!booked.count(key)) {
      auto list = session.recordings(*profile);
      if (!list.value) {
        pr.error = list.error;
        report.plans.push_back(std::move(pr));
        continue;
      }
      booked[key] = std::move(*list.value);
      QuotaForecast q{*profile};
      if (auto got = session.quota(*profile); got.value) {
        q.used = got.value->used;
        q.allowance = got.value->allowance;
        q.known = true;
      }
      quotas.emplace(key, q);
    }
    // A reference into the map, not a copy: what this plan books is seen when later plans of the
    // same profile are judged.
    auto& mine = booked[key];

    if (plan.kind == PlanKind::kProgramme) {
      // Must come before judge, so that the new times booked here are already in the list it
      // compares with.
      followMoved(session, *profile, plan, mine, now, dryRun, pause, pr);
    }

    std::vector<Candidate> candidates;
    std::int64_t guideEnd = 0;
    if (plan.kind == PlanKind::kProgramme) {
      auto found = searchPlan(session, plan);
      if (!found.value) {
        // The report is still pushed, because it may already hold moves carried out above.
        pr.error = found.error;
        report.plans.push_back(std::move(pr));
        continue;
      }
      candidates = std::move(found.value->broadcasts);
      guideEnd = found.value->until;
    } else {
      guideEnd = now + kRangeReach;
      // Candidates are requested up to fourteen days ahead, one day past the thirteen-day guideEnd
      // that judge receives.
      candidates = velmo::series::timeRangeCandidates(plan, now, guideEnd + 86400);
    }
    const auto rule = plan.slotRule();
    if (plan.kind == PlanKind::kProgramme && plan.newEpisodesOnly) {
      // The search gives no descriptions: the guide entries at those times do.
      for (auto& c : candidates) {
        // A title that already yields an episode key needs no guide read. If the window can't be
        // read, the candidate is judged without a description.
        if (!velmo::series::episodeKey(c.title, "").empty()) continue;
        auto window = session.guideAround(*profile, plan.channelId, c.start);
        if (!window.value) continue;
        for (const auto& e : *window.value)
          if (e.candidate.start == c.start) c.description = e.candidate.description;
      }
    }
    for (auto& j : velmo::series::judge(candidates, rule, mine, now, guideEnd)) {
      pr.broadcasts.push_back(BroadcastLine{std::move(j.candidate), j.fate, false, ""});
    }

    for (auto& line : pr.broadcasts) {
      if (line.fate != Fate::kToBook) continue;
      Candidate& c = line.candidate;
      const std::int64_t before = plan.kind == PlanKind::kProgramme ? plan.margeBefore * 60 : 0;
      const std::int64_t after = plan.kind == PlanKind::kProgramme ? plan.margeAfter * 60 : 0;
      // Counted before the dry-run exit, so a dry run forecasts the quota too. One hour with
      // margins of 5 and 10 minutes adds 3600 + 300 + 600 = 4500 seconds.
      quotas[key].added += c.end - c.start + before + after;
      if (plan.kind == PlanKind::kProgramme) {
        // The search gives times; the recorder wants the guide entry that starts exactly then.
        auto window = session.guideAround(*profile, plan.channelId, c.start);
        if (!window.value) {
          line.error = window.error;
          continue;
        }
        const auto entry =
            std::find_if(window.value->begin(), window.value->end(),
                         [&](const GuideEntry& e) { return e.candidate.start == c.start; });
        if (entry == window.value->end()) {
          // A guide that stops before that time only has not reached it yet: a later run books
          // it. A guide that goes on past it without it is a real absence.
          const bool guideGoesOn =
              std::any_of(window.value->begin(), window.value->end(),
                          [&](const GuideEntry& e) { return e.candidate.end > c.start; });
          // For a start of 1000, a window whose last entry ends at 900 gives kBeyondGuide, while
          // one with an entry from 950 to 1100 gives the error.
          if (guideGoesOn)
            line.error = "diffusion absente du guide des programmes";
          else
            line.fate = Fate::kBeyondGuide;
          quotas[key].added -= c.end - c.start + before + after;
          continue;
        }
        // Filled in before the dry-run exit, so that a dry run also reports the guide's title and
        // id.
        c.diffusionId = entry->candidate.diffusionId;
        c.title = entry->candidate.title;
        if (dryRun) continue;
        pause();
        line.error = session.createBroadcast(*profile, entry->diffusionId, before, after);
        if (line.error.empty() && plan.newEpisodesOnly) {
          const auto episode =
              velmo::series::episodeKey(entry->candidate.title, entry->candidate.description);
          if (!episode.empty()) {
            pr.learnedEpisodes.push_back(episode);
            if (learned) {
              // The recording exists at this point, so the failure goes to the plan and the line
              // itself stays booked.
              if (auto why = learned(plan.id, episode); !why.empty())
                pr.error = "épisode programmé mais non mémorisé (" + why +
                           ") : il pourrait être reprogrammé après sa suppression";
            }
          }
        }
      } else {
        if (dryRun) continue;
        pause();
        // Time ranges are sent without margins; before and after are 0 here, which keeps the quota
        // sum consistent.
        line.error = session.createRange(*profile, plan.channelId, c.start, c.end);
      }
      line.booked = line.error.empty();
      // The id stays empty because createBroadcast and createRange return only an error text. The
      // end includes the margin after, while the start stays that of the broadcast and the margin
      // before has its own field.
      if (line.booked)
        mine.push_back(BookedRecording{"", c.channelId, c.title, c.start, c.end + after, before});
    }
    if (plan.keep > 0 && !plan.paused) {
      // Deletions are decided on the recorder's own list, read again after the bookings.
      if (auto list = session.recordings(*profile); list.value) {
        // The fresh list replaces the entries added above with empty ids, since remove needs a
        // real id. If it can't be read, nothing is deleted.
        mine = std::move(*list.value);
        trimToKeep(session, *profile, plan, mine, now, dryRun, pr);
      } else {
        pr.error = list.error;
      }
    }
    report.plans.push_back(std::move(pr));
  }
  // Follows the order of the profile keys, not that of the plans.
  for (auto& [_, q] : quotas) report.quotas.push_back(q);
  return report;
}

}  // namespace velmo::renewer
