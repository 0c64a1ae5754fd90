/*
 * Reads, checks and writes the stored list of series plans, and works out from one plan its slot
 * rule, its recordings and those past its keep count. readPlans refuses the whole text when its
 * envelope is wrong, but a plan that readPlan rejects is only skipped, with a reason in French for
 * the user. Accepted plans go through upsertPlan, so ids stay unique in the result. Remembered
 * episode keys are held oldest first, and both reading and rememberEpisodes finish with boundSeen,
 * which drops keys from the front.
 */
#include "velmo/series/saved_plan.h"

#include <algorithm>
#include <cstdio>

#include "velmo/js/json.h"
#include "velmo/series/episode.h"
#include "velmo/time/civil.h"
#include "velmo/time/paris.h"

namespace velmo::series {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kFormatName = "velmo-series";
constexpr std::size_t kMaxPlans = 500;  // a stored list larger than this is not ours
// Counted in bytes, not characters: an "é" in UTF-8 uses two of them.
constexpr std::size_t kMaxTextLength = 300;
constexpr std::size_t kMaxSeenEpisodes = 200;
// Read from a list another writer made fuller than ours: anything beyond is not a list of ours.
constexpr std::size_t kMaxSeenEpisodesRead = 10000;

// What one key costs in the list: its JSON text, with its indentation, comma and new line.
std::size_t listedBytes(const std::string& key) {
  // The 10 is eight spaces of indentation, a comma and a new line, as plansToJson lays out a key
  // with its indent of 2. The replace handler is the one used there too, so the measure matches
  // what is written and a key that is not valid UTF-8 does not throw.
  return Json(key).dump(-1, ' ', false, Json::error_handler_t::replace).size() + 10;
}

// The oldest keys dropped until the series' memory is within its bounds.
void boundSeen(std::vector<std::string>& seen) {
  std::size_t bytes = 0;
  std::size_t keep = 0;  // the newest `keep` keys fit
  // Walks from the newest key back. The break skips the ++keep, so the key that overflows the byte
  // bound is not kept: if the third from the end overflows, keep stays 2 and everything before the
  // last two is erased.
  for (auto it = seen.rbegin(); it != seen.rend() && keep < kMaxSeenEpisodes; ++it, ++keep) {
    bytes += listedBytes(*it);
    if (bytes > kMaxSeenEpisodeBytes) break;
  }
  if (keep < seen.size()) seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(keep));
}
constexpr int kMaxKeep = 999;
constexpr int kMaxTolerance = 120;

bool isDate(const std::string& s) {
  // The size is tested before any index is used, and the digits before std::stoi, which would
  // throw on text that is not a number.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  const int month = std::stoi(s.substr(5, 2));
  const int day = std::stoi(s.substr(8, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// A missing or null member succeeds and leaves `out` untouched, so the plan's default holds. Only
// a wrong type fails and fills `why`.
bool readBool(const Json& o, const char* key, bool& out, std::string& why) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    why = std::string("le champ « ") + key + " » doit valoir true ou false";
    return false;
  }
  out = it->get<bool>();
  return true;
}

bool readCount(const Json& o, const char* key, int& out, int most, std::string& why) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // Compared as 64 bits before the cast to int: 4294967297 would otherwise wrap to 1 and pass.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > most) {
    why =
        std::string("le champ « ") + key + " » doit être un nombre de 0 à " + std::to_string(most);
    return false;
  }
  out = static_cast<int>(it->get<std::int64_t>());
  return true;
}

bool readSeen(const Json& o, std::vector<std::string>& out, std::string& why) {
  const auto it = o.find("seenEpisodes");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array() || it->size() > kMaxSeenEpisodesRead) {
    why = "la liste des épisodes déjà enregistrés est illisible";
    return false;
  }
  for (const auto& e : *it) {
    // One bad entry fails the whole plan, which readPlans then skips. The limit is 600 bytes, the
    // same as in rememberEpisodes, so a key accepted there can be read back here.
    if (!e.is_string() || e.get<std::string>().size() > 2 * kMaxTextLength) {
      why = "la liste des épisodes déjà enregistrés est illisible";
      return false;
    }
    out.push_back(e.get<std::string>());
  }
  // A list of more than 200 but at most 10000 keys is accepted and trimmed to its newest ones.
  boundSeen(out);
  return true;
}

bool isClock(const std::string& s) {
  // The last clause bounds the hour: "23:59" passes, while "24:00" fails because a leading 2
  // allows at most 3 after it.
  return s.size() == 5 && s[0] >= '0' && s[0] <= '2' && s[1] >= '0' && s[1] <= '9' && s[2] == ':' &&
         s[3] >= '0' && s[3] <= '5' && s[4] >= '0' && s[4] <= '9' && (s[0] < '2' || s[1] <= '3');
}

// Reads member `key` as text; numbers are accepted for identifiers. Empty on a wrong type.
bool readText(const Json& o, const char* key, std::string& out, bool required, bool numberOk,
              std::string& why) {
  const auto it = o.find(key);
  // An optional member that is missing or null leaves `out` as it was. `required` tests presence
  // only, so an empty string passes here and callers must check for it.
  if (it == o.end() || it->is_null()) {
    if (required) why = std::string("le champ « ") + key + " » manque";
    return !required;
  }
  if (it->is_string()) {
    out = it->get<std::string>();
  } else if (numberOk && it->is_number_integer()) {
    // The number 612 becomes the text "612", so an identifier compares equal whether it was
    // written as a number or as a string.
    out = it->dump();
  } else {
    why = std::string("le champ « ") + key + " » n'est pas un texte";
    return false;
  }
  if (out.size() > kMaxTextLength) {
    why = std::string("le champ « ") + key + " » est trop long";
    return false;
  }
  return true;
}

bool readMinutes(const Json& o, const char* key, int& out, std::string& why) {
  const auto it = o.find(key);
  // Unlike in readCount, only a missing member keeps the default; a null fails the integer test
  // below.
  if (it == o.end()) return true;  // the default margins
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 60) {
    why = std::string("la marge « ") + key + " » doit être un nombre de minutes de 0 à 60";
    return false;
  }
  out = static_cast<int>(it->get<std::int64_t>());
  return true;
}

// One plan, or why it cannot be used.
bool readPlan(const Json& o, SavedPlan& plan, std::string& why) {
  if (!o.is_object()) {
    why = "ce n'est pas un objet";
    return false;
  }
  std::string kind;
  // Read before the other fields because the kind decides whether the title is required.
  if (!readText(o, "kind", kind, true, false, why)) return false;
  if (kind == "programme") {
    plan.kind = PlanKind::kProgramme;
  } else if (kind == "horaire") {
    plan.kind = PlanKind::kTimeRange;
  } else {
    why = "le type « " + kind.substr(0, 40) + " » est inconnu";
    return false;
  }
  const auto profile = o.find("profile");
  if (profile == o.end() || !(profile->is_string() || profile->is_number_integer())) {
    why = "le profil manque";
    return false;
  }
  // Kept as JSON rather than turned into text, so planToJson writes a string or an integer back
  // with its own type.
  plan.profile = *profile;
  // The chain stops at the first failure, so `why` names the first bad field in this order.
  if (!readText(o, "id", plan.id, false, false, why) ||
      !readText(o, "channelId", plan.channelId, true, true, why) ||
      !readText(o, "channelName", plan.channelName, true, false, why) ||
      !readText(o, "title", plan.title, plan.kind == PlanKind::kProgramme, false, why) ||
      !readText(o, "after", plan.after, true, false, why) ||
      !readText(o, "before", plan.before, true, false, why) ||
      !readMinutes(o, "margeBefore", plan.margeBefore, why) ||
      !readMinutes(o, "margeAfter", plan.margeAfter, why) ||
      !readCount(o, "tolerance", plan.tolerance, kMaxTolerance, why) ||
      !readBool(o, "paused", plan.paused, why) ||
      !readText(o, "endsOn", plan.endsOn, false, false, why) ||
      !readCount(o, "keep", plan.keep, kMaxKeep, why) ||
      !readBool(o, "newEpisodesOnly", plan.newEpisodesOnly, why) ||
      !readSeen(o, plan.seenEpisodes, why)) {
    return false;
  }
  if (!plan.endsOn.empty() && !isDate(plan.endsOn)) {
    why = "la date de fin doit s'écrire AAAA-MM-JJ";
    return false;
  }
  if (plan.channelId.empty() || plan.channelName.empty()) {
    why = "la chaîne manque";
    return false;
  }
  if (plan.kind == PlanKind::kProgramme && plan.title.empty()) {
    why = "le titre manque";
    return false;
  }
  if (!isClock(plan.after) || !isClock(plan.before)) {
    why = "les heures doivent s'écrire HH:MM";
    return false;
  }
  plan.weekdays.clear();
  if (const auto days = o.find("weekdays"); days != o.end()) {
    if (!days->is_array()) {
      why = "les jours doivent être une liste";
      return false;
    }
    for (const auto& d : *days) {
      if (!d.is_number_integer() || d.get<std::int64_t>() < 0 || d.get<std::int64_t>() > 6) {
        why = "un jour de la semaine n'est pas un nombre de 0 (dimanche) à 6";
        return false;
      }
      const int day = static_cast<int>(d.get<std::int64_t>());
      // Duplicates are dropped and the days sorted, so [3, 1, 3] and [1, 3] give the same plan and
      // the same planIdentity.
      if (std::find(plan.weekdays.begin(), plan.weekdays.end(), day) == plan.weekdays.end()) {
        plan.weekdays.push_back(day);
      }
    }
    std::sort(plan.weekdays.begin(), plan.weekdays.end());
  }
  if (const auto at = o.find("savedAt"); at != o.end() && at->is_number_integer()) {
    plan.savedAt = at->get<std::int64_t>();
  }
  // Must stay after every other field is read and the weekdays are sorted, since planIdentity
  // hashes them.
  if (plan.id.empty()) plan.id = planIdentity(plan);
  return true;
}

constexpr std::size_t kMaxFailureLines = 5;

// Stricter than readCount: a missing counter is a failure, which makes readLastRun drop the whole
// outcome.
bool readCounter(const Json& o, const char* key, int& out) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > 1000000)
    return false;
  out = static_cast<int>(it->get<std::int64_t>());
  return true;
}

// The renewer's outcome, read whole or not at all: a half-read outcome would tell the user
// something the run did not do.
std::optional<LastRun> readLastRun(const Json& doc) {
  const auto it = doc.find("lastRun");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  const Json& o = *it;
  LastRun run;
  const auto at = o.find("at");
  const auto ok = o.find("ok");
  // The order matters: each iterator is compared with end() before it is dereferenced.
  if (at == o.end() || !at->is_number_integer() || at->get<std::int64_t>() <= 0 || ok == o.end() ||
      !ok->is_boolean() || !readCounter(o, "booked", run.booked) ||
      !readCounter(o, "deleted", run.deleted) || !readCounter(o, "failed", run.failed))
    return std::nullopt;
  run.at = at->get<std::int64_t>();
  run.ok = ok->get<bool>();
  // Older runs did not tell it: absent is none.
  if (o.contains("skipped") && !readCounter(o, "skipped", run.skipped)) return std::nullopt;
  if (const auto failures = o.find("failures"); failures != o.end() && failures->is_array()) {
    for (const auto& line : *failures) {
      // Counts the lines kept, so empty or non-text entries do not use up the five places.
      if (run.failures.size() == kMaxFailureLines) break;
      if (!line.is_string() || line.get<std::string>().empty()) continue;
      // Cut at a character boundary, so a long line stays UTF-8 text.
      const std::string& text = line.get_ref<const std::string&>();
      std::size_t end = std::min(text.size(), 2 * kMaxTextLength);
      // A byte of the form 10xxxxxx continues a character. With an "é" on bytes 599 and 600, end
      // moves from 600 back to 599 and the whole letter is left out.
      while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
      run.failures.push_back(text.substr(0, end));
    }
  }
  return run;
}

std::string describe(std::size_t index, const Json& o) {
  std::string label = "La série n° " + std::to_string(index + 1);
  if (o.is_object()) {
    const auto title = o.find("title");
    if (title != o.end() && title->is_string() && !title->get<std::string>().empty()) {
      label += " (« " + title->get<std::string>().substr(0, 60) + " »)";
    }
  }
  return label;
}

}  // namespace

SlotRule SavedPlan::slotRule() const {
  SlotRule rule;
  rule.weekdays = weekdays;
  // A time-range plan leaves the rule's hours, margins and tolerance at their defaults. The plan
  // holds minutes and the rule seconds, hence the factors of 60.
  if (kind == PlanKind::kProgramme) {
    rule.after = after;
    rule.before = before;
    rule.marginBefore = margeBefore * 60;
    rule.marginAfter = margeAfter * 60;
    rule.tolerance = std::int64_t{tolerance} * 60;
  }
  rule.paused = paused;
  // std::stoi throws on malformed text. readPlan lets through only an empty date or one that
  // passed isDate; a plan built in code must keep to the same form.
  if (!endsOn.empty()) {
    // Midnight in Paris at the end of the last day.
    const std::int64_t day =
        velmo::time::daysFromCivil(std::stoi(endsOn.substr(0, 4)), std::stoi(endsOn.substr(5, 2)),
                                   std::stoi(endsOn.substr(8, 2)));
    // Adding one to the day number crosses month and year ends: 2026-12-31 gives 2027-01-01.
    // Converting that midnight as Paris time, rather than adding 86400 seconds, stays right on
    // days of 23 or 25 hours.
    int y = 0, m = 0, d = 0;
    velmo::time::civilFromDays(day + 1, y, m, d);
    rule.endsAt = velmo::time::toTimestamp(
        velmo::time::parisInstant(velmo::time::CivilDateTime{y, m, d, 0, 0, 0, 0, 0}));
  }
  rule.newEpisodesOnly = newEpisodesOnly;
  rule.seenEpisodes = seenEpisodes;
  return rule;
}

bool isOfPlan(const SavedPlan& plan, const BookedRecording& recording) {
  if (recording.channelId != plan.channelId) return false;
  if (plan.kind == PlanKind::kProgramme)
    return !recording.title.empty() && titleWithoutEpisode(recording.title) == plan.title;
  // A time-range plan owns only untitled recordings, and only those whose Paris start, to the
  // minute, equals `after`.
  if (!recording.title.empty()) return false;
  const auto wall = velmo::time::parisWallTime(velmo::time::toInstant(recording.start));
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", wall.hour % 100, wall.minute % 100);
  return plan.after == clock;
}

std::vector<BookedRecording> beyondKeep(const SavedPlan& plan,
                                        const std::vector<BookedRecording>& booked,
                                        std::int64_t now) {
  // A keep of 0 means no limit. Below, only recordings that have ended and have an id are counted,
  // so one in progress never pushes another out.
  if (plan.keep <= 0) return {};
  std::vector<BookedRecording> recorded;
  for (const auto& r : booked)
    if (!r.id.empty() && r.end <= now && isOfPlan(plan, r)) recorded.push_back(r);
  if (recorded.size() <= static_cast<std::size_t>(plan.keep)) return {};
  std::sort(recorded.begin(), recorded.end(),
            [](const BookedRecording& a, const BookedRecording& b) { return a.start < b.start; });
  // Sorted oldest first, the front is what exceeds the limit: with 5 recorded and a keep of 3, the
  // 2 oldest are returned. The size test above keeps this unsigned subtraction from wrapping.
  recorded.resize(recorded.size() - static_cast<std::size_t>(plan.keep));
  return recorded;
}

void rememberEpisodes(SavedPlan& plan, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    // A key already held keeps its place and does not become the newest, so repeating a call
    // changes nothing in the order.
    if (key.empty() || std::find(plan.seenEpisodes.begin(), plan.seenEpisodes.end(), key) !=
                           plan.seenEpisodes.end())
      continue;
    // Keys are short now; a longer one is not ours, and cut it would never match again.
    if (key.size() > 2 * kMaxTextLength) continue;
    plan.seenEpisodes.push_back(key);
  }
  // Done once after all additions: the last of `keys` count as the newest and are the last to be
  // dropped.
  boundSeen(plan.seenEpisodes);
}

std::string planIdentity(const SavedPlan& plan) {
  // FNV-1a over what the plan books: two saves of the same plan share an id.
  std::string key = (plan.kind == PlanKind::kProgramme ? "p|" : "h|") + plan.profile.dump() + "|" +
                    plan.channelId + "|" + plan.title + "|" + plan.after + "|" + plan.before;
  // The days enter in list order, so they must be sorted for equal plans to share an id. Margins,
  // tolerance and keep are left out: changing them keeps the id.
  for (int d : plan.weekdays) key += "|" + std::to_string(d);
  std::uint64_t h = 1469598103934665603ULL;
  // Unsigned overflow wraps modulo 2^64, as the hash needs. Changing either constant would give
  // other ids than those already stored.
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "s%016llx", static_cast<unsigned long long>(h));
  return buffer;
}

nlohmann::ordered_json planToJson(const SavedPlan& plan) {
  // The member names must match those readPlan looks up. Empty values are written too: an empty
  // `endsOn` reads back as no end date.
  return Json{{"id", plan.id},
              {"kind", plan.kind == PlanKind::kProgramme ? "programme" : "horaire"},
              {"profile", plan.profile},
              {"channelId", plan.channelId},
              {"channelName", plan.channelName},
              {"title", plan.title},
              {"after", plan.after},
              {"before", plan.before},
              {"margeBefore", plan.margeBefore},
              {"margeAfter", plan.margeAfter},
              {"weekdays", plan.weekdays},
              {"savedAt", plan.savedAt},
              {"tolerance", plan.tolerance},
              {"paused", plan.paused},
              {"endsOn", plan.endsOn},
              {"keep", plan.keep},
              {"newEpisodesOnly", plan.newEpisodesOnly},
              {"seenEpisodes", plan.seenEpisodes}};
}

PlanList readPlans(std::string_view text) {
  PlanList out;
  // Writing such a list back out would recurse past the stack: it is refused before anything
  // is done with it.
  if (!velmo::js::nestingWithinLimit(text)) {
    out.error = "Ce fichier de séries est trop imbriqué pour être une liste de séries velmo.";
    return out;
  }
  // With exceptions off, invalid JSON gives a discarded value, neither array nor object, which
  // ends in the last branch below.
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  const Json* list = nullptr;
  if (doc.is_array()) {
    // A bare array is taken as the plans themselves, with no version to check and no last run.
    list = &doc;
  } else if (doc.is_object()) {
    const auto format = doc.find("format");
    const auto version = doc.find("version");
    const auto plans = doc.find("plans");
    if (format == doc.end() || !format->is_string() || format->get<std::string>() != kFormatName) {
      out.error = "Ce fichier n'est pas une liste de séries velmo.";
      return out;
    }
    if (version == doc.end() || !version->is_number_integer() || version->get<std::int64_t>() < 1) {
      out.error = "Ce fichier de séries n'indique pas sa version.";
      return out;
    }
    if (version->get<std::int64_t>() > kPlansFormatVersion) {
      out.error = "Ce fichier de séries vient d'une version plus récente de velmo (format " +
                  std::to_string(version->get<std::int64_t>()) + ").";
      return out;
    }
    if (plans == doc.end() || !plans->is_array()) {
      out.error = "Ce fichier de séries ne contient pas de liste « plans ».";
      return out;
    }
    // Points into `doc`, which must outlive the loop below.
    list = &*plans;
    out.lastRun = readLastRun(doc);
  } else {
    out.error = "Ce fichier n'est pas une liste de séries velmo.";
    return out;
  }
  if (list->size() > kMaxPlans) {
    out.error = "Ce fichier contient trop de séries (plus de " + std::to_string(kMaxPlans) + ").";
    return out;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    SavedPlan plan;
    std::string why;
    if (readPlan((*list)[i], plan, why)) {
      // A later plan with the same id replaces the earlier one, so the result can be shorter than
      // the list with nothing reported as skipped.
      upsertPlan(out.plans, std::move(plan));
    } else {
      out.skipped.push_back(describe(i, (*list)[i]) + " est ignorée : " + why + ".");
    }
  }
  return out;
}

std::string plansToJson(const std::vector<SavedPlan>& plans,
                        const std::optional<LastRun>& lastRun) {
  Json list = Json::array();
  for (const auto& p : plans) list.push_back(planToJson(p));
  Json doc{{"format", kFormatName}, {"version", kPlansFormatVersion}, {"plans", list}};
  if (lastRun)
    doc["lastRun"] = Json{{"at", lastRun->at},         {"ok", lastRun->ok},
                          {"booked", lastRun->booked}, {"deleted", lastRun->deleted},
                          {"failed", lastRun->failed}, {"failures", lastRun->failures}};
  // Written only when positive; readLastRun accepts its absence.
  if (lastRun && lastRun->skipped > 0) doc["lastRun"]["skipped"] = lastRun->skipped;
  // The replace handler writes a substitute character for invalid UTF-8, where the default would
  // throw and lose the whole list.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

void upsertPlan(std::vector<SavedPlan>& plans, SavedPlan plan) {
  const auto same =
      std::find_if(plans.begin(), plans.end(), [&](const SavedPlan& p) { return p.id == plan.id; });
  // Replaced in place, so an updated plan keeps its position in the list.
  if (same != plans.end()) {
    *same = std::move(plan);
  } else {
    plans.push_back(std::move(plan));
  }
}

}  // namespace velmo::series

namespace velmo::series {

void mergeSeenEpisodes(SavedPlan& plan, const SavedPlan& other) {
  // The other writer's memory first: the newest episodes stay when the bound drops some.
  std::vector<std::string> mine = std::move(plan.seenEpisodes);
  // A moved-from vector has unspecified content, so it is emptied before being filled again.
  plan.seenEpisodes.clear();
  rememberEpisodes(plan, other.seenEpisodes);
  // Keys held by both sides keep the other's position: other [a, b] with mine [b, c] gives [a, b,
  // c].
  rememberEpisodes(plan, mine);
}

}  // namespace velmo::series
