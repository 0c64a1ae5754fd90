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

#include "curl_http.h"
#include "operator_session.h"
#include "renewal.h"
#include "report.h"
#include "settings.h"
#include "velmo/calendar/icalendar.h"
#include "velmo/series/saved_plan.h"

extern char** environ;

namespace {

using namespace velmo::renewer;
namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxPlansFile = 4 * 1024 * 1024;

bool readSmallFile(const std::string& path, std::string& text, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    error = "fichier de séries illisible : " + path;
    return false;
  }
  if (size > kMaxPlansFile) {
    error = "fichier de séries trop volumineux : " + path;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  text.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Written beside the target and renamed over it, so a crash never leaves half a file.
bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const fs::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      error = "écriture impossible : " + temporary.string();
      return false;
    }
  }
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::rename(temporary, target, ec);
  if (ec) {
    error = "écriture impossible : " + path;
    return false;
  }
  return true;
}

std::string stateText(const Report& r) {
  Json state{{"lastRun", r.now}, {"ok", r.ok()}, {"booked", r.booked()}, {"failed", r.failed()}};
  if (!r.fatal.empty()) state["error"] = r.fatal;
  return state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The recordings to come of every profile the plans use, as a calendar.
std::string calendarOf(OperatorSession& session, const std::vector<velmo::series::SavedPlan>& plans,
                       std::int64_t now, std::string& error) {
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
  return velmo::calendar::writeICalendar(events, now);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto loaded = loadSettings(argc, argv, environ);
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
    if (!readSmallFile(settings.plans, text, error)) {
      std::cerr << "velmo-renew : " << error << "\n";
      return 2;
    }
    auto plans = velmo::series::readPlans(text);
    if (!plans.error.empty()) {
      std::cerr << "velmo-renew : " << plans.error << "\n";
      return 2;
    }

    auto http = CurlHttp::create(CurlOptions{settings.timeoutSeconds, settings.caFile}, error);
    if (!http) {
      std::cerr << "velmo-renew : " << error << "\n";
      return 1;
    }
    const std::int64_t now = settings.now.value_or(static_cast<std::int64_t>(std::time(nullptr)));
    OperatorSession session(*http, settings);
    Report report = renew(session, plans.plans, now, settings.dryRun, settings.pauseMs, [](int ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
    report.skippedPlans = plans.skipped;

    bool ok = report.ok();
    if (!settings.ics.empty() && report.fatal.empty()) {
      std::string icsError;
      const std::string calendar = calendarOf(session, plans.plans, now, icsError);
      if (!icsError.empty() || !writeAtomically(settings.ics, calendar, icsError)) {
        std::cerr << "velmo-renew : calendrier non écrit : " << icsError << "\n";
        ok = false;
      }
    }
    std::cout << (settings.json ? jsonReport(report) : textReport(report));
    if (!settings.state.empty() && !writeAtomically(settings.state, stateText(report), error)) {
      std::cerr << "velmo-renew : état non enregistré : " << error << "\n";
      ok = false;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "velmo-renew : erreur inattendue : " << e.what() << "\n";
    return 1;
  }
}
