/*
 * Keeps the state of the daily renewal switch between the views and the host. A change asked for
 * through set() becomes a numbered request in the snapshot and marks the state busy. The host glue
 * takes the request away with requestTaken(), and hostAnswered() or hostFailed() then ends the
 * busy state. The switch itself moves only on the host's answer, not when the user asks.
 */
#include "features/renewal_schedule.h"

#include "velmo/time/formats.h"
#include "velmo/time/instant.h"

namespace velmo::core {
namespace vt = velmo::time;

namespace {
// The times the formats can show; a host's stamp outside them is not shown.
constexpr std::int64_t kLatestShown = 253402300799;  // 9999-12-31
}  // namespace

bool isTimeOfDay(const std::string& text) {
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // The length is tested first, so the digit checks never read past the end. "7:30" and "24:00"
  // are both refused.
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
    return false;
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  return hour <= 23 && minute <= 59;
}

void RenewalSchedule::hostAnswered(const Json& answer) {
  if (!answer.is_object()) return hostFailed("réponse du logiciel illisible");
  shown_ = true;
  busy_ = false;
  const auto available = answer.find("available");
  available_ = available != answer.end() && available->is_boolean() && available->get<bool>();
  // Without the feature, the switch is forced off and the next run dropped, so nothing from an
  // earlier answer stays on show.
  if (!available_) {
    const auto reason = answer.find("reason");
    reason_ = reason != answer.end() && reason->is_string()
                  ? reason->get<std::string>()
                  : "Le renouvellement automatique n'est pas disponible dans cette version.";
    enabled_ = false;
    nextRunAt_.reset();
    return;
  }
  reason_.clear();
  error_.clear();
  const auto enabled = answer.find("enabled");
  enabled_ = enabled != answer.end() && enabled->is_boolean() && enabled->get<bool>();
  // A missing or badly formed time keeps the one already held, so `time_` is always a valid HH:MM.
  if (const auto time = answer.find("time");
      time != answer.end() && time->is_string() && isTimeOfDay(time->get<std::string>()))
    time_ = time->get<std::string>();
  // Reset first, so an answer with no next run, or one outside the range that can be shown, does
  // not leave the old one in place.
  nextRunAt_.reset();
  if (const auto next = answer.find("nextRunAt");
      next != answer.end() && next->is_number_integer()) {
    const auto at = next->get<std::int64_t>();
    if (at > 0 && at <= kLatestShown) nextRunAt_ = at;
  }
}

void RenewalSchedule::hostFailed(const std::string& reason) {
  // Must be cleared on failure too, or set() would ignore every later change.
  busy_ = false;
  // Only the host's glue fails: the switch is shown with the reason, and may be tried.
  if (!shown_) shown_ = available_ = true;
  // The switch shows what the system holds; a refused "on" stays off (the glue reads it back).
  error_ = reason.empty() ? "Le logiciel n'a pas répondu." : reason;
}

void RenewalSchedule::requestTaken(int sequence) {
  // The number is compared so that a late notice about request 3 cannot remove request 4.
  if (request_ && request_->sequence == sequence) request_.reset();
}

void RenewalSchedule::set(bool enabled, const std::string& time) {
  if (!shown_ || !available_ || busy_) return;
  if (!isTimeOfDay(time)) {
    error_ = "L'heure du renouvellement doit être de la forme HH:MM, de 00:00 à 23:59.";
    return;
  }
  error_.clear();
  const bool moved = time != time_;
  // The new time is kept at once, before the host confirms it, whereas `enabled_` waits for the
  // answer.
  time_ = time;
  // Off and staying off: the time is only remembered for when it is switched on.
  if (!enabled && !enabled_) return;
  // When on at 07:30, asking for on at 07:30 sends nothing, while on at 08:00 or off sends a
  // request.
  if (enabled == enabled_ && !moved) return;
  busy_ = true;
  request_ = Request{++sequence_, enabled, time};
}

// The state sentence is left empty when the feature is unavailable, as `reason` speaks instead.
// `request` is null when nothing is waiting for the host.
js::Json RenewalSchedule::snapshotJson() const {
  std::string state = "désactivé";
  if (enabled_) {
    state = "activé";
    if (nextRunAt_)
      state += " — prochain passage : " +
               vt::newIntlDateTimeFormat(vt::toInstant(*nextRunAt_), vt::Format::kLongDateTime);
  }
  return Json::object({{"shown", shown_},
                       {"available", available_},
                       {"enabled", enabled_},
                       {"time", time_},
                       {"busy", busy_},
                       {"state", available_ ? state : std::string()},
                       {"reason", reason_},
                       {"error", error_},
                       {"request", request_ ? Json::object({{"sequence", request_->sequence},
                                                            {"enabled", request_->enabled},
                                                            {"time", request_->time}})
                                            : Json(nullptr)}});
}

}  // namespace velmo::core
