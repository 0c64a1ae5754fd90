/*
 * Renders a finished Report in two forms: a French text for people and a JSON document for
 * programs. Both only read the Report and take their totals from its own counting methods, so the
 * two agree on what was booked and what failed. The text groups skipped broadcasts by reason,
 * while the JSON lists each one with its fate.
 */
#include "report.h"

#include <map>

#include "velmo/time/duration.h"
#include "velmo/time/formats.h"

namespace velmo::renewer {
namespace {

namespace vt = velmo::time;
using velmo::series::Fate;

std::string when(std::int64_t seconds) {
  return vt::newIntlDateTimeFormat(vt::toInstant(seconds), vt::Format::kLongDateTime);
}

// The formatter can return an empty text, which would leave a hole in the quota sentence.
std::string hours(std::int64_t seconds) {
  const std::string text = vt::secondsToReadableFormat(static_cast<double>(seconds));
  return text.empty() ? "0h" : text;
}

}  // namespace

std::string textReport(const Report& r) {
  std::string out;
  // A fatal error replaces the whole text, totals included.
  if (!r.fatal.empty()) return "Échec : " + r.fatal + "\n";
  for (const auto& s : r.skippedPlans) out += s + "\n";
  for (const auto& p : r.plans) {
    // A plan without a title is shown by its time slot, after and before.
    out += "Série « " +
           (p.plan.title.empty() ? p.plan.after + " – " + p.plan.before : p.plan.title) +
           " » sur " + p.plan.channelName + "\n";
    if (!p.error.empty()) out += "  Échec : " + p.error + "\n";
    for (const auto& m : p.moved) {
      // Rebooked is tested first, then the dry run; a real attempt that failed shows only its
      // error. When the new time was booked but the old recording could not be removed, both the
      // success and the error appear.
      out += "  Déplacé : " + m.moved.now.title + " du " + when(m.moved.recording.start) + " au " +
             when(m.moved.now.start) +
             (m.rebooked ? " – reprogrammé"
              : r.dryRun ? " – à reprogrammer"
                         : "") +
             (m.error.empty() ? "" : " – échec : " + m.error) + "\n";
    }
    // Broadcasts to book (or booked, or failed) one per line; the skipped ones counted by reason
    // so a daily mail stays short.
    std::map<Fate, int> skipped;
    for (const auto& b : p.broadcasts) {
      // Too-long broadcasts keep a line of their own with their date, though they are not booked.
      // The others are only counted: three with the same fate give one line starting with 3.
      if (b.fate != Fate::kToBook && b.fate != Fate::kTooLong) {
        ++skipped[b.fate];
        continue;
      }
      out += "  " + when(b.candidate.start) + " : ";
      if (b.fate == Fate::kTooLong) {
        out += std::string(velmo::series::fateText(b.fate));
      } else if (!b.error.empty()) {
        out += "échec : " + b.error;
      } else {
        // Without an error, an unbooked broadcast is one that a dry run would have booked.
        out += b.booked ? "programmé" : "à programmer";
      }
      out += "\n";
    }
    for (const auto& [fate, count] : skipped) {
      out += "  " + std::to_string(count) +
             " diffusion(s) non programmée(s) : " + std::string(velmo::series::fateText(fate)) +
             "\n";
    }
  }
  for (const auto& q : r.quotas) {
    // An unread quota would show as zeros, so it is left out.
    if (!q.known) continue;
    out += "Quota : " + hours(q.used) + " utilisées sur " + hours(q.allowance) + ", " +
           hours(q.added) + " ajoutées par ce passage" +
           (q.exceeds() ? " – attention, le quota sera dépassé" : "") + "\n";
  }
  out += std::to_string(r.booked()) + " enregistrement(s) programmé(s), " +
         std::to_string(r.failed()) + " échec(s)\n";
  return out;
}

// Unlike the text, a fatal error still gives the full document, with ok false and the message
// under "error". Times are left as raw seconds, and "error" keys exist only where there is
// something to report.
std::string jsonReport(const Report& r) {
  Json doc{{"ok", r.ok()},
           {"now", r.now},
           {"dryRun", r.dryRun},
           {"booked", r.booked()},
           {"failed", r.failed()}};
  if (!r.fatal.empty()) doc["error"] = r.fatal;
  doc["skippedPlans"] = r.skippedPlans;
  Json plans = Json::array();
  for (const auto& p : r.plans) {
    Json plan{{"id", p.plan.id}, {"title", p.plan.title}, {"channel", p.plan.channelName}};
    if (!p.error.empty()) plan["error"] = p.error;
    Json broadcasts = Json::array();
    for (const auto& b : p.broadcasts) {
      Json line{{"title", b.candidate.title},
                {"start", b.candidate.start},
                {"end", b.candidate.end},
                {"diffusionId", b.candidate.diffusionId},
                {"fate", std::string(velmo::series::fateKey(b.fate))},
                {"reason", std::string(velmo::series::fateText(b.fate))},
                {"booked", b.booked}};
      if (!b.error.empty()) line["error"] = b.error;
      broadcasts.push_back(std::move(line));
    }
    plan["broadcasts"] = std::move(broadcasts);
    Json moved = Json::array();
    for (const auto& m : p.moved) {
      Json line{{"title", m.moved.now.title},
                {"recordingId", m.moved.recording.id},
                {"from", m.moved.recording.start},
                {"to", m.moved.now.start},
                {"diffusionId", m.moved.now.diffusionId},
                {"rebooked", m.rebooked},
                {"oldDeleted", m.oldDeleted}};
      if (!m.error.empty()) line["error"] = m.error;
      moved.push_back(std::move(line));
    }
    plan["moved"] = std::move(moved);
    plans.push_back(std::move(plan));
  }
  doc["plans"] = std::move(plans);
  Json quotas = Json::array();
  for (const auto& q : r.quotas) {
    // Unknown quotas are left out here too, but the "quota" key is always written, if need be as
    // an empty array.
    if (!q.known) continue;
    quotas.push_back({{"profile", q.profile},
                      {"usedSeconds", q.used},
                      {"allowanceSeconds", q.allowance},
                      {"addedSeconds", q.added},
                      {"exceeds", q.exceeds()}});
  }
  doc["quota"] = std::move(quotas);
  // Accents are written as they are, and bytes that are not valid UTF-8 become the replacement
  // character; the default handler would throw and lose the report.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace velmo::renewer
