// velmo-renew: keeps the saved series booked from a home machine, e.g. once a day from a systemd
// user timer or cron. The composition root: settings, the plans file, libcurl, the clock, then
// one renewal run, its report, the state file and the optional calendar file.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include "atomic_file.h"
#include "curl_http.h"
#include "episode_journal.h"
#include "failure_notice.h"
#include "list_write_back.h"
#include "native_files.h"
#include "operator_session.h"
#include "renewal.h"
#include "report.h"
#include "settings.h"
#include "velmo/calendar/icalendar.h"
#include "velmo/series/saved_plan.h"
#include "windows_entry.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using namespace velmo::renewer;
namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxPlansFile = 4 * 1024 * 1024;

bool readSmallFile(const std::string& path, std::string& text, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(pathOf(path), ec);
  if (ec) {
    error = "fichier de séries illisible : " + path;
    return false;
  }
  if (size > kMaxPlansFile) {
    error = "fichier de séries trop volumineux : " + path;
    return false;
  }
  std::ifstream in(pathOf(path), std::ios::binary);
  text.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// What cron mails: the failures only, nothing when all went well.
std::string failuresOnly(const Report& r, const std::string& full) {
  if (r.ok()) return {};
  std::string out;
  std::size_t from = 0;
  while (from < full.size()) {
    std::size_t end = full.find('\n', from);
    if (end == std::string::npos) end = full.size();
    const std::string line = full.substr(from, end - from);
    if (line.find("chec") != std::string::npos || line.rfind("Série « ", 0) == 0)
      out += line + "\n";
    from = end + 1;
  }
  // Series headings without a failure under them are dropped.
  std::string kept;
  std::string heading;
  from = 0;
  while (from < out.size()) {
    const std::size_t end = out.find('\n', from);
    const std::string line = out.substr(from, end - from);
    if (line.rfind("Série « ", 0) == 0) {
      heading = line;
    } else {
      if (!heading.empty()) kept += heading + "\n";
      heading.clear();
      kept += line + "\n";
    }
    from = end + 1;
  }
  return kept;
}

std::string stateText(const Report& r) {
  Json state{{"lastRun", r.now}, {"ok", r.ok()}, {"booked", r.booked()}, {"failed", r.failed()}};
  if (!r.fatal.empty()) state["error"] = r.fatal;
  return state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The recordings to come of every profile the plans use, as a calendar.
std::string calendarOf(OperatorSession& session, const std::vector<velmo::series::SavedPlan>& plans,
                       const Report& report, std::int64_t now, std::string& error) {
  const auto names = session.channelNames();
  std::vector<velmo::calendar::CalendarEvent> events;
  std::set<std::string> seen;
  for (const auto& plan : plans) {
    const Json* profile = session.profile(plan.profile);
    if (!profile || !seen.insert(velmo::js::jsText(*profile)).second) continue;
    auto list = session.recordings(*profile);
    if (!list.value) {
      error = list.error;
      continue;
    }
    for (const auto& r : *list.value) {
      if (r.end <= now) continue;
      velmo::calendar::CalendarEvent e;
      e.recordingId = r.id;
      e.title = r.title.empty() ? "Enregistrement" : r.title;
      if (names.value) {
        if (const auto it = names.value->find(r.channelId); it != names.value->end())
          e.channel = it->second;
      }
      e.start = r.start - r.marginBefore;
      e.end = r.end;
      events.push_back(std::move(e));
    }
  }
  // A programme this run moved: its old event is withdrawn under its own UID, so a calendar
  // that imported the previous file does not keep it beside the new one.
  for (const auto& p : report.plans) {
    for (const auto& m : p.moved) {
      if (!m.oldDeleted) continue;
      velmo::calendar::CalendarEvent e;
      e.recordingId = m.moved.recording.id;
      e.title = m.moved.recording.title;
      e.start = m.moved.recording.start - m.moved.recording.marginBefore;
      e.end = m.moved.recording.end;
      e.cancelled = true;
      events.push_back(std::move(e));
    }
  }
  return velmo::calendar::writeICalendar(events, now);
}

// A scheduled run that failed says so on the desktop; a run started by hand has its report.
void tellFailure(const Settings& settings, const std::string& firstLine) {
  if (!settings.notify) return;
  const std::string why =
      showFailureNotice(failureNoticeFor(firstLine, settings.notifyWaitSeconds));
  if (!why.empty()) std::cerr << "velmo-renew : notification non affichée : " << why << "\n";
}

std::string firstFailureOf(const Report& report) {
  const Json run = lastRunJson(report);
  if (const auto it = run.find("failures");
      it != run.end() && it->is_array() && !it->empty() && it->front().is_string())
    return it->front().get<std::string>();
  return report.fatal;
}

}  // namespace

int main(int argc, char** argv) {
  try {
#ifdef _WIN32
    // The command line and the environment as UTF-16, made UTF-8 here: the ANSI ones the C
    // runtime gives lose every letter outside the system's code page.
    (void)argc;
    (void)argv;
    const NativeStart start = startOnWindows();
    const auto loaded = loadSettings(static_cast<int>(start.arguments.size()) - 1,
                                     start.arguments.data(), start.environment.data());
#else
    const auto loaded = loadSettings(argc, argv, environ);
#endif
    if (loaded.help) {
      std::cout << usage();
      return 0;
    }
    if (!loaded.error.empty()) {
      std::cerr << "velmo-renew : " << loaded.error << "\n\n" << usage();
      return 2;
    }
    const Settings& settings = loaded.settings;

    std::string text, error;
    // The application's own list before anyone saved a series: nothing to renew, nothing wrong.
    if (std::error_code absent;
        settings.plansDefaulted && !fs::exists(pathOf(settings.plans), absent) && !absent) {
      if (!settings.quiet) std::cout << "Aucune série enregistrée : rien à renouveler.\n";
      return 0;
    }
    if (!readSmallFile(settings.plans, text, error)) {
      std::cerr << "velmo-renew : " << error << "\n";
      tellFailure(settings, error);
      return 2;
    }
    auto plans = velmo::series::readPlans(text);
    if (!plans.error.empty()) {
      std::cerr << "velmo-renew : " << plans.error << "\n";
      tellFailure(settings, plans.error);
      return 2;
    }
    if (plans.plans.empty() && !plans.skipped.empty()) {
      for (const auto& line : plans.skipped) std::cerr << "velmo-renew : " << line << "\n";
      std::cerr << "velmo-renew : aucune série lisible dans " << settings.plans << "\n";
      tellFailure(settings, "aucune série lisible dans " + settings.plans);
      return 2;
    }
    const std::string lockPath =
        (settings.state.empty() ? settings.plans : settings.state) + ".lock";
    // One run at a time: a timer firing while a slow run still books would book everything
    // twice. The lock is the kernel's, so it goes with the process however the process ends.
    FileLock runLock(lockPath, FileLock::Wait::kNo);
    switch (runLock.state()) {
      case FileLock::State::kHeld:
        runLock.keepUntilExit();
        break;
      case FileLock::State::kBusy:
        std::cerr << "velmo-renew : une autre exécution est en cours (verrou " << lockPath
                  << ") ; celle-ci s'arrête sans rien programmer.\n";
        return 3;
      case FileLock::State::kFailed:
        std::cerr << "velmo-renew : verrou impossible à prendre : " << lockPath << "\n";
        return 1;
    }

    // Episodes a run booked but could not write back (killed, disk full, lock refused) are
    // known again before anything is judged.
    const EpisodeJournal journal(settings.plans);
    std::string journalWarning;
    const LearnedEpisodes journaled = journal.read(journalWarning);
    if (!journalWarning.empty()) std::cerr << "velmo-renew : " << journalWarning << "\n";
    for (auto& plan : plans.plans)
      if (const auto it = journaled.find(plan.id); it != journaled.end())
        velmo::series::rememberEpisodes(plan, it->second);

    auto http = CurlHttp::create(CurlOptions{settings.timeoutSeconds, settings.caFile}, error);
    if (!http) {
      std::cerr << "velmo-renew : " << error << "\n";
      tellFailure(settings, error);
      return 1;
    }
    const std::int64_t now = settings.now.value_or(static_cast<std::int64_t>(std::time(nullptr)));
    OperatorSession session(*http, settings);
    Report report = renew(
        session, plans.plans, now, settings.dryRun, settings.pauseMs,
        [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        [&journal](const std::string& series, const std::string& episode) {
          return journal.append(series, episode);
        });
    report.skippedPlans = plans.skipped;

    bool ok = report.ok();
    if (!settings.ics.empty() && report.fatal.empty()) {
      std::string icsError;
      const std::string calendar = calendarOf(session, plans.plans, report, now, icsError);
      if (!icsError.empty() || !writeAtomically(settings.ics, calendar, icsError)) {
        std::cerr << "velmo-renew : calendrier non écrit : " << icsError << "\n";
        ok = false;
      }
    }
    if (!settings.dryRun) {
      // The page shows the outcome and new-episodes-only must remember what was booked.
      // The journal's episodes first: they are older than this run's.
      LearnedEpisodes learned = journaled;
      for (const auto& [series, keys] : learnedEpisodes(report))
        for (const auto& key : keys) learned[series].push_back(key);
      const std::string why = writeBackToList(settings.plans, learned, lastRunJson(report));
      if (!why.empty()) {
        // The journal keeps the episodes for the next run.
        std::cerr << "velmo-renew : liste de séries non mise à jour : " << why << "\n";
        if (!learned.empty()) ok = false;
      } else if (const std::string cleared = journal.clear(); !cleared.empty()) {
        std::cerr << "velmo-renew : " << cleared << "\n";
      }
    }
    const std::string printed = settings.json ? jsonReport(report) : textReport(report);
    std::cout << (settings.quiet && !settings.json ? failuresOnly(report, printed) : printed);
    if (!settings.state.empty() && !writeAtomically(settings.state, stateText(report), error)) {
      std::cerr << "velmo-renew : état non enregistré : " << error << "\n";
      ok = false;
    }
    if (!report.ok()) tellFailure(settings, firstFailureOf(report));
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "velmo-renew : erreur inattendue : " << e.what() << "\n";
    return 1;
  }
}
