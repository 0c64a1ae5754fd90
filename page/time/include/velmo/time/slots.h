#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo/time/instant.h"

// The selectable days and the six-hour slots of a day, as pure functions of explicit inputs:
// `now` is always a parameter, the chosen day and slot are what the view model holds.
namespace velmo::time {

struct Day {
  Instant date = 0;       // the day, at the time of day the list was computed
  int day = 0;            // day of the month, local clock
  std::string weekday;    // "lundi"
  std::string month;      // "JANV."
  std::string formatted;  // "lundi 5 janvier 2026"
  std::string iso;        // local calendar date "2026-01-05"

  friend bool operator==(const Day&, const Day&) = default;
};

// The picture a slot shows; the views own the pictures themselves.
enum class ClockFace : std::uint8_t { kOneOClock, kTwoOClock, kEightOClock, kFree };

struct TimeSlot {
  std::string time;      // "07:00 – 13:00", or kFreeSlotLabel
  std::string timezone;  // "01:00" (winter) or "02:00" (summer); empty for the free slot
  ClockFace icon = ClockFace::kOneOClock;

  friend bool operator==(const TimeSlot&, const TimeSlot&) = default;
};

// Start and end as typed "HH:MM"; empty text when not typed.
struct FreeTime {
  std::string start;
  std::string end;
};

inline constexpr std::string_view kFreeSlotLabel = "Programmation d'un créneau libre";
// Between the start and the end of a slot label: space, en dash (U+2013), space.
inline constexpr std::string_view kSlotSeparator = " – ";

// The free-slot marker offered below the four slots.
TimeSlot freeSlot();

// The Day record of an instant.
Day dayOf(Instant date);

// The 13 selectable days. `winter` is selectedDateEstHeureHiver.
std::vector<Day> dates(Instant now, bool winter);

// The slot list of the day whose instant is given; `all` skips the filter of slots already past.
std::vector<TimeSlot> tranchesHoraires(Instant now, Instant day, bool all = false);

// The chosen day is std::nullopt when none; the chosen slot is its `time` text, empty when none.
bool selectedDateEstHeureHiver(Instant now, const std::optional<Day>& selectedDate);
std::vector<TimeSlot> selectedDateTranchesHoraires(Instant now,
                                                   const std::optional<Day>& selectedDate);
// Start of the chosen slot in seconds; nullopt when no day or no slot is chosen, or the free slot.
std::optional<Timestamp> selectedUnixTime(const std::optional<Day>& selectedDate,
                                          std::string_view selectedTime);
bool selectedDateIsToday(Instant now, const std::optional<Day>& selectedDate);
bool isFreeTime(std::string_view selectedTime);
bool validSelectedFreeTime(Instant now, const std::optional<Day>& selectedDate,
                           const FreeTime& selectedFreeTime);

// Splits a label on kSlotSeparator into start and end ("" for both when there is none).
std::pair<std::string, std::string> splitSlotLabel(std::string_view label);

}  // namespace velmo::time
