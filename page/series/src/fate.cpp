#include "velmo/series/fate.h"

#include <algorithm>
#include <cstdio>

#include "velmo/time/paris.h"

namespace velmo::series {
namespace {

std::string parisClock(std::int64_t seconds, int& weekday) {
  const auto wall = velmo::time::parisWallTime(velmo::time::toInstant(seconds));
  weekday = wall.weekday;
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d", wall.hour % 100, wall.minute % 100);
  return buffer;
}

bool insideSlot(const Candidate& c, const SlotRule& rule) {
  int weekday = 0;
  const std::string clock = parisClock(c.start, weekday);
  if (!rule.weekdays.empty() &&
      std::find(rule.weekdays.begin(), rule.weekdays.end(), weekday) == rule.weekdays.end()) {
    return false;
  }
  if (rule.after.empty() || rule.before.empty()) return true;
  if (rule.after <= rule.before) return clock >= rule.after && clock <= rule.before;
  return clock >= rule.after || clock <= rule.before;  // a slot that runs past midnight
}

bool sameBroadcast(const Candidate& a, const Candidate& b) {
  return a.channelId == b.channelId && a.start == b.start;
}

}  // namespace

std::string_view fateText(Fate fate) {
  switch (fate) {
    case Fate::kToBook:
      return "À enregistrer";
    case Fate::kAlreadyBooked:
      return "Déjà programmé";
    case Fate::kTooLong:
      return "Plus de 240 minutes (limite de Free)";
    case Fate::kOutsideSlot:
      return "Hors du créneau choisi";
    case Fate::kPast:
      return "Déjà commencé ou passé";
    case Fate::kBeyondGuide:
      return "Au-delà du guide des programmes";
  }
  return "";
}

std::string_view fateKey(Fate fate) {
  switch (fate) {
    case Fate::kToBook:
      return "to_book";
    case Fate::kAlreadyBooked:
      return "already_booked";
    case Fate::kTooLong:
      return "too_long";
    case Fate::kOutsideSlot:
      return "outside_slot";
    case Fate::kPast:
      return "past";
    case Fate::kBeyondGuide:
      return "beyond_guide";
  }
  return "";
}

bool covers(const BookedRecording& recording, const Candidate& candidate) {
  if (recording.channelId != candidate.channelId) return false;
  const std::int64_t from = recording.start - recording.marginBefore;
  return from <= candidate.start && recording.end >= std::max(candidate.start, candidate.end);
}

std::vector<Judged> judge(const std::vector<Candidate>& candidates, const SlotRule& rule,
                          const std::vector<BookedRecording>& booked, std::int64_t now,
                          std::int64_t guideEnd) {
  std::vector<Judged> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    Fate fate = Fate::kToBook;
    const auto bookedBefore = [&] {
      return std::any_of(booked.begin(), booked.end(),
                         [&](const BookedRecording& r) { return covers(r, c); }) ||
             std::any_of(out.begin(), out.end(), [&](const Judged& j) {
               return j.fate == Fate::kToBook && sameBroadcast(j.candidate, c);
             });
    };
    if (c.start <= now) {
      fate = Fate::kPast;
    } else if (guideEnd > 0 && c.start >= guideEnd) {
      fate = Fate::kBeyondGuide;
    } else if (!insideSlot(c, rule)) {
      fate = Fate::kOutsideSlot;
    } else if (bookedBefore()) {
      fate = Fate::kAlreadyBooked;
    } else if (c.end - c.start + rule.marginBefore + rule.marginAfter > kMaxRecordingSeconds) {
      fate = Fate::kTooLong;
    }
    out.push_back(Judged{c, fate});
  }
  return out;
}

std::int64_t secondsToBook(const std::vector<Judged>& judged, const SlotRule& rule) {
  std::int64_t total = 0;
  for (const auto& j : judged) {
    if (j.fate != Fate::kToBook) continue;
    total += std::max<std::int64_t>(0, j.candidate.end - j.candidate.start);
    if (!j.candidate.diffusionId.empty()) total += rule.marginBefore + rule.marginAfter;
  }
  return total;
}

}  // namespace velmo::series
