#include "list_write_back.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "atomic_file.h"
#include "native_files.h"
#include "velmo/js/json.h"
#include "velmo/series/saved_plan.h"

namespace velmo::renewer {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::size_t kMaxListFile = 4 * 1024 * 1024;  // as much as the renewer reads
constexpr std::size_t kMaxFailureLines = 5;
constexpr std::size_t kMaxFailureLength = 300;

// Cuts at a character boundary, so the text stays UTF-8.
std::string shortened(const std::string& text) {
  if (text.size() <= kMaxFailureLength) return text;
  std::size_t end = kMaxFailureLength;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

}  // namespace

Json lastRunJson(const Report& report) {
  Json failures = Json::array();
  for (const auto& line : report.failures()) {
    if (failures.size() == kMaxFailureLines) break;
    failures.push_back(shortened(line));
  }
  // The series skipped are told first: the same ones are skipped every day until mended.
  Json lines = Json::array();
  for (const auto& line : report.skippedPlans) {
    if (lines.size() == kMaxFailureLines) break;
    lines.push_back(shortened(line));
  }
  for (auto& line : failures) {
    if (lines.size() == kMaxFailureLines) break;
    lines.push_back(std::move(line));
  }
  Json run{{"at", report.now},          {"ok", report.ok()},
           {"booked", report.booked()}, {"deleted", report.deleted()},
           {"failed", report.failed()}, {"failures", std::move(lines)}};
  if (!report.skippedPlans.empty()) run["skipped"] = report.skippedPlans.size();
  return run;
}

LearnedEpisodes learnedEpisodes(const Report& report) {
  LearnedEpisodes out;
  for (const auto& p : report.plans)
    if (!p.learnedEpisodes.empty()) out[p.plan.id] = p.learnedEpisodes;
  return out;
}

MergedList mergeRunIntoList(std::string_view current, const LearnedEpisodes& learned,
                            const Json& lastRun) {
  MergedList out;
  // The page or a person may have rewritten the list during the run.
  if (!velmo::js::nestingWithinLimit(current)) {
    out.error = "la liste de séries est trop imbriquée ; elle est laissée telle quelle";
    return out;
  }
  Ordered doc = Ordered::parse(current.begin(), current.end(), nullptr, false);
  if (doc.is_array()) {
    // A bare list, as older exports were: it becomes the file format, which reads the same.
    doc = Ordered{{"format", "velmo-series"},
                  {"version", velmo::series::kPlansFormatVersion},
                  {"plans", std::move(doc)}};
  }
  const bool isList = doc.is_object() && doc.contains("format") &&
                      doc["format"] == "velmo-series" && doc.contains("plans") &&
                      doc["plans"].is_array();
  if (!isList) {
    out.error = "la liste de séries n'est plus lisible ; elle est laissée telle quelle";
    return out;
  }
  for (auto& entry : doc["plans"]) {
    // The id is the one the run used: read the entry as the run read it.
    const auto read = velmo::series::readPlans("[" + entry.dump() + "]");
    if (read.plans.size() != 1) continue;
    const auto found = learned.find(read.plans.front().id);
    if (found == learned.end()) continue;
    velmo::series::SavedPlan plan = read.plans.front();
    velmo::series::rememberEpisodes(plan, found->second);
    entry["seenEpisodes"] = plan.seenEpisodes;
  }
  doc["lastRun"] = Ordered::parse(lastRun.dump());
  out.text = doc.dump(2, ' ', false, Ordered::error_handler_t::replace) + "\n";
  // Past this, neither the desktop application nor the next run could read it.
  if (out.text.size() > velmo::series::kMaxListBytes) {
    out.text.clear();
    out.error = "la liste de séries dépasserait 4 Mio ; elle est laissée telle quelle";
  }
  return out;
}

std::string writeBackToList(const std::string& path, const LearnedEpisodes& learned,
                            const Json& lastRun, std::chrono::milliseconds lockWait) {
  // Asked again and again rather than waited for in the kernel: a run that waited for ever
  // would keep its run lock, and every later daily run would stop on it.
  constexpr std::chrono::milliseconds kStep(100);
  std::optional<FileLock> lock;
  for (std::chrono::milliseconds waited(0);; waited += kStep) {
    lock.emplace(path + ".write.lock", FileLock::Wait::kNo);
    if (lock->state() != FileLock::State::kBusy || waited >= lockWait) break;
    std::this_thread::sleep_for(kStep);
  }
  if (lock->state() == FileLock::State::kBusy)
    return "velmo garde la liste de séries trop longtemps ; elle sera mise à jour au prochain "
           "passage";
  if (!lock->held()) return "verrou de la liste de séries impossible à prendre";
  std::error_code ec;
  const auto size = std::filesystem::file_size(pathOf(path), ec);
  if (ec) return "la liste de séries a disparu pendant le passage";
  if (size > kMaxListFile) return "la liste de séries est devenue trop volumineuse";
  // Under the lock no one else is writing: a temporary file left here is a crashed write's.
  removeStaleTemporaries(path);
  std::string current;
  {
    // Closed before the replacement: on Windows an open reader of the C library's keeps the
    // name from being replaced.
    std::ifstream in(pathOf(path), std::ios::binary);
    current.assign(std::istreambuf_iterator<char>(in), {});
  }
  MergedList merged = mergeRunIntoList(current, learned, lastRun);
  if (!merged.error.empty()) return merged.error;
  std::string error;
  if (!writeAtomically(path, merged.text, error)) return error;
  return {};
}

}  // namespace velmo::renewer
