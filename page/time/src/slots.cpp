#include "velmo/time/slots.h"

#include <array>
#include <tuple>

#include "velmo/time/formats.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::time {

namespace {

// The operator's guide windows start at 00:00, 06:00, 12:00 and 18:00 UTC; these are the same
// windows on the Paris clock.
std::vector<TimeSlot> winterSlots() {
  return {{"01:00 – 07:00", "01:00", ClockFace::kOneOClock},
          {"07:00 – 13:00", "01:00", ClockFace::kOneOClock},
          {"13:00 – 19:00", "01:00", ClockFace::kOneOClock},
          {"19:00 – 01:00", "01:00", ClockFace::kOneOClock}};
}

std::vector<TimeSlot> summerSlots() {
  return {{"02:00 – 08:00", "02:00", ClockFace::kTwoOClock},
          {"08:00 – 14:00", "02:00", ClockFace::kEightOClock},
          {"14:00 – 20:00", "02:00", ClockFace::kTwoOClock},
          {"20:00 – 02:00", "02:00", ClockFace::kEightOClock}};
}

// During the night the previous evening's slot is still the one being broadcast, so the night
// counts as the end of the previous day. Bounds included, on the local clock.
bool inNightWindow(Instant now, bool winter) {
  const std::string hhmm = local::timeHHMM(now);
  return winter ? ("01:00" <= hhmm && hhmm <= "07:00") : ("00:00" <= hhmm && hhmm <= "06:00");
}

std::tuple<int, int, int> localDate(Instant instant) {
  const CivilDateTime c = local::fields(instant);
  return {c.year, c.month, c.day};
}

// Upper case for the month abbreviations: ASCII and the accented letters of Latin-1 (é, û...).
std::string upper(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == 0xC3 && i + 1 < text.size()) {
      // U+00E0..U+00FE (except U+00F7 ÷) map to U+00C0..U+00DE.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      out.push_back(static_cast<char>(c));
      out.push_back(
          static_cast<char>(next >= 0xA0 && next <= 0xBE && next != 0xB7 ? next - 0x20 : next));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// "^[0-2][0-9]:[0-5][0-9]$", and an hour of the day: 24:00 to 29:59 would pass the pattern
// and then fail as a wall-clock time when the recording is planned.
bool isHHMM(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return false;
  for (const std::size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  return hour <= 23 && text[3] <= '5';
}

}  // namespace

TimeSlot freeSlot() { return {std::string(kFreeSlotLabel), "", ClockFace::kFree}; }

Day dayOf(Instant date) {
  Day d;
  d.date = date;
  d.day = local::day(date);
  d.weekday = newIntlDateTimeFormat(date, Format::kWeekday);
  d.month = upper(newIntlDateTimeFormat(date, Format::kMonthShort));
  d.formatted = newIntlDateTimeFormat(date, Format::kLongDate);
  d.iso = local::isoDate(date);
  return d;
}

std::vector<Day> dates(Instant now, bool winter) {
  Instant current = inNightWindow(now, winter) ? local::addDays(now, -1) : now;
  std::vector<Day> list;
  list.reserve(13);
  for (int i = 0; i < 13; ++i) {
    list.push_back(dayOf(current));
    current = local::addDays(current, 1);
  }
  return list;
}

std::vector<TimeSlot> tranchesHoraires(Instant now, Instant day, bool all) {
  const bool winter = estHeureHiver(day);
  const bool today = local::sameDate(day, now) && !inNightWindow(now, winter);

  // A slot of today stays offered until an hour after its end: the cut-off is the whole hour
  // six hours ago.
  const Instant sixHoursAgo = local::addHours(now, -6);
  std::string cutoff = newIntlDateTimeFormat(sixHoursAgo, Format::kTime).substr(0, 3) + "00";
  // Six hours ago can fall on yesterday evening (winter, 00:00 to 00:59, outside the night
  // window). Nothing of today has ended then, so none of today's slots is dropped.
  if (parisWallTime(sixHoursAgo).day != parisWallTime(now).day) cutoff = "00:00";

  std::vector<TimeSlot> list = winter ? winterSlots() : summerSlots();
  if (localDate(day) < localDate(now)) list.erase(list.begin(), list.end() - 1);
  if (all || !today) return list;
  std::vector<TimeSlot> kept;
  for (auto& slot : list) {
    if (slot.time > cutoff) kept.push_back(std::move(slot));
  }
  return kept;
}

bool selectedDateEstHeureHiver(Instant now, const std::optional<Day>& selectedDate) {
  return estHeureHiver(selectedDate ? selectedDate->date : now);
}

std::vector<TimeSlot> selectedDateTranchesHoraires(Instant now,
                                                   const std::optional<Day>& selectedDate) {
  return tranchesHoraires(now, selectedDate ? selectedDate->date : now, false);
}

std::optional<Timestamp> selectedUnixTime(const std::optional<Day>& selectedDate,
                                          std::string_view selectedTime) {
  if (!selectedDate || selectedTime.empty() || isFreeTime(selectedTime)) return std::nullopt;
  const auto start =
      newDate(selectedDate->iso + "T" + std::string(selectedTime.substr(0, 5)) + ":00");
  // A label that is not one of ours gives no start rather than a wrong one.
  if (!start) return std::nullopt;
  return toTimestamp(start.value());
}

bool selectedDateIsToday(Instant now, const std::optional<Day>& selectedDate) {
  return selectedDate && selectedDate->iso == local::isoDate(now);
}

bool isFreeTime(std::string_view selectedTime) { return selectedTime == kFreeSlotLabel; }

bool validSelectedFreeTime(Instant now, const std::optional<Day>& selectedDate,
                           const FreeTime& selectedFreeTime) {
  if (!isHHMM(selectedFreeTime.start) || !isHHMM(selectedFreeTime.end)) return false;
  if (selectedDateIsToday(now, selectedDate)) {
    return selectedFreeTime.start >= newIntlDateTimeFormat(now, Format::kTime);
  }
  return true;
}

std::pair<std::string, std::string> splitSlotLabel(std::string_view label) {
  const auto at = label.find(kSlotSeparator);
  if (at == std::string_view::npos) return {"", ""};
  return {std::string(label.substr(0, at)), std::string(label.substr(at + kSlotSeparator.size()))};
}

}  // namespace velmo::time
