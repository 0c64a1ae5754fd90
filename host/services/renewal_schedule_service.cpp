/*
 * Turns the page's two JSON requests about the daily renewal into scheduler calls and the results
 * back into JSON. A request has its arguments checked first, then run() posts the blocking call to
 * the worker, and the answer returns through toMainThread_, where the responder is called. The
 * count of pending calls is touched on the main thread alone, so it has no lock. The text helpers
 * accept one fixed form each and give nothing for other shapes.
 */
#include "services/renewal_schedule_service.h"

#include <ctime>
#include <exception>
#include <utility>

namespace velmo::host {
namespace {

using nlohmann::json;

// An empty text passes, so callers check the length first. Signs and spaces are refused, which is
// why the range checks after it look for no negative hour or minute.
bool digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Needs digits() to have accepted the text. The callers pass at most four digits, so the sum
// cannot overflow; "07" gives 7.
int number(std::string_view text) {
  int n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

json stateJson(const RenewalScheduleState& state) {
  const auto stamp = [](const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
  };
  const auto epoch = [](const std::optional<std::string>& text) {
    if (!text) return json(nullptr);
    const auto at = localMinuteToEpoch(*text);
    // A stamp that cannot be parsed gives null here, while its text still goes out unchanged
    // beside it.
    return at ? json(*at) : json(nullptr);
  };
  return json{{"available", true},
              {"enabled", state.enabled},
              {"time", formatTimeOfDay(state.time)},
              {"nextRun", stamp(state.nextRun)},
              {"nextRunAt", epoch(state.nextRun)},
              {"lastRun", stamp(state.lastRun)},
              {"lastRunAt", epoch(state.lastRun)}};
}

// An operation's arguments: an object holding only the names given (null stands for {}).
bool onlyMembers(const json& params, std::initializer_list<std::string_view> names) {
  if (params.is_null()) return names.size() == 0;
  if (!params.is_object()) return false;
  for (const auto& [key, value] : params.items()) {
    bool known = false;
    for (auto name : names) known = known || key == name;
    // Only unknown names are refused here; a missing one passes, so the caller must check for
    // presence itself.
    if (!known) return false;
  }
  return true;
}

}  // namespace

std::optional<TimeOfDay> parseTimeOfDay(std::string_view text) {
  // The length is tested first, so that text[2] exists; "7:30" already fails there.
  if (text.size() != 5 || text[2] != ':' || !digits(text.substr(0, 2)) || !digits(text.substr(3)))
    return std::nullopt;
  const TimeOfDay time{number(text.substr(0, 2)), number(text.substr(3))};
  if (time.hour > 23 || time.minute > 59) return std::nullopt;
  return time;
}

std::string formatTimeOfDay(TimeOfDay time) {
  const auto two = [](int n) { return std::string{char('0' + n / 10 % 10), char('0' + n % 10)}; };
  return two(time.hour) + ":" + two(time.minute);
}

std::optional<long long> localMinuteToEpoch(std::string_view text) {
  // "YYYY-MM-DDTHH:MM"
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':')
    return std::nullopt;
  const std::string_view parts[] = {text.substr(0, 4), text.substr(5, 2), text.substr(8, 2),
                                    text.substr(11, 2), text.substr(14, 2)};
  for (auto part : parts)
    if (!digits(part)) return std::nullopt;
  std::tm local{};
  // std::tm counts years from 1900 and months from 0: "2025-03" becomes 125 and 2.
  local.tm_year = number(parts[0]) - 1900;
  local.tm_mon = number(parts[1]) - 1;
  local.tm_mday = number(parts[2]);
  local.tm_hour = number(parts[3]);
  local.tm_min = number(parts[4]);
  local.tm_isdst = -1;  // the zone decides
  if (local.tm_mon > 11 || local.tm_mday < 1 || local.tm_mday > 31 || local.tm_hour > 23 ||
      local.tm_min > 59)
    return std::nullopt;
  const std::time_t at = std::mktime(&local);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<long long>(at);
}

RenewalScheduleService::RenewalScheduleService(std::shared_ptr<RenewalScheduler> scheduler,
                                               std::string unavailableReason,
                                               ToMainThread toMainThread)
    : scheduler_(std::move(scheduler)),
      unavailableReason_(std::move(unavailableReason)),
      toMainThread_(std::move(toMainThread)) {}

RenewalScheduleService::~RenewalScheduleService() { shared_->alive = false; }

void RenewalScheduleService::run(const Responder& responder,
                                 std::function<RenewalScheduleResult(RenewalScheduler&)> call) {
  // The call being run counts as well as those queued, so a fifth is refused while four are
  // unanswered.
  if (shared_->pending >= kMaxPending) {
    responder.fail("Trop de demandes en cours pour le renouvellement automatique : réessayez.");
    return;
  }
  ++shared_->pending;
  // The job holds copies and shared pointers rather than `this`, so it does not reach into the
  // service's members from the worker thread.
  worker_.post([scheduler = scheduler_, shared = shared_, toMain = toMainThread_, responder,
                call = std::move(call)] {
    RenewalScheduleResult result;
    try {
      result = call(*scheduler);
    } catch (const std::exception&) {
      result = {};
      result.error = "Le renouvellement automatique n'a pas pu être lu ni changé sur ce système.";
    }
    toMain([shared, responder, result = std::move(result)] {
      --shared->pending;
      // An error wins over a state; a result with neither still gets a sentence, so the page is
      // not left waiting.
      if (!result.error.empty() || !result.state) {
        responder.fail(result.error.empty()
                           ? "Le système n'a rien répondu sur le renouvellement automatique."
                           : result.error);
        return;
      }
      responder.succeed(stateJson(*result.state));
    });
  });
}

void RenewalScheduleService::registerOperations(Bridge& bridge) {
  bridge.add("renewal_schedule_state", [this](const json& params, const Responder& responder) {
    if (!onlyMembers(params, {})) {
      responder.fail("paramètres inattendus pour l'état du renouvellement automatique");
      return;
    }
    if (!scheduler_) {
      responder.succeed(json{{"available", false}, {"reason", unavailableReason_}});
      return;
    }
    run(responder, [](RenewalScheduler& scheduler) { return scheduler.state(); });
  });

  bridge.add("renewal_schedule_set", [this](const json& params, const Responder& responder) {
    // For parameters that are not an object both iterators are end(), and the test below refuses
    // them before either is dereferenced.
    const auto enabled = params.is_object() ? params.find("enabled") : params.end();
    const auto time = params.is_object() ? params.find("time") : params.end();
    if (!onlyMembers(params, {"enabled", "time"}) || enabled == params.end() ||
        !enabled->is_boolean() || time == params.end() || !time->is_string()) {
      responder.fail("paramètres attendus : enabled (oui ou non) et time (HH:MM)");
      return;
    }
    // Parsed before the scheduler is looked at, so a malformed time gets its own message even
    // where renewal is unavailable.
    const auto chosen = parseTimeOfDay(time->get_ref<const std::string&>());
    if (!chosen) {
      responder.fail("L'heure du renouvellement doit être de la forme HH:MM, de 00:00 à 23:59.");
      return;
    }
    if (!scheduler_) {
      responder.fail(unavailableReason_);
      return;
    }
    // The job runs after this handler has returned, so it carries its own copies and no reference
    // into params.
    run(responder, [on = enabled->get<bool>(), at = *chosen](RenewalScheduler& scheduler) {
      return scheduler.set(on, at);
    });
  });
}

}  // namespace velmo::host
