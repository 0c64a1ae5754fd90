#include "velmo/time/paris.h"

#include <cstddef>
#include <span>
#include <string>

namespace velmo::time {

namespace detail {
// The Europe/Paris TZif file, copied into the build (see CMakeLists.txt).
extern const std::uint8_t kParisTzif[];
extern const std::size_t kParisTzifSize;
}  // namespace detail

namespace {

std::int64_t floorSeconds(Instant instant) { return toTimestamp(instant); }

int floorMillis(Instant instant) { return static_cast<int>(instant - toTimestamp(instant) * 1000); }

// Strict reader of the wall-clock text forms; positions are byte offsets in `text`.
class WallText {
 public:
  explicit WallText(std::string_view text) : text_(text) {}

  bool digits(int count, int& out) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    out = value;
    return true;
  }
  bool eat(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string quoted(std::string_view text) {
  // Long input is cut so an error message stays readable.
  constexpr std::size_t kMax = 40;
  std::string shown(text.substr(0, kMax));
  if (text.size() > kMax) shown += "…";
  return "« " + shown + " »";
}

Result<Instant> invalid(std::string_view text) {
  return Result<Instant>::failure("Date invalide : " + quoted(text) +
                                  " n'est ni une date AAAA-MM-JJ ni une date et heure "
                                  "AAAA-MM-JJ HH:MM.");
}

}  // namespace

const TzifZone& parisZone() {
  static const TzifZone zone = [] {
    auto parsed = TzifZone::parse(std::span(detail::kParisTzif, detail::kParisTzifSize));
    // The bytes were checked when the build embedded them and the tests read them; an empty
    // zone (UTC) is the only way left to stay alive if they were ever broken.
    return parsed ? parsed.value() : TzifZone{};
  }();
  return zone;
}

int parisOffsetMinutes(Instant instant) { return parisZone().offsetAt(floorSeconds(instant)) / 60; }

CivilDateTime parisWallTime(Instant instant) {
  const std::int64_t seconds = floorSeconds(instant);
  CivilDateTime wall = civilFromWallSeconds(seconds + parisZone().offsetAt(seconds));
  wall.millisecond = floorMillis(instant);
  return wall;
}

Instant parisInstant(const CivilDateTime& wall) {
  return toInstant(parisZone().resolve(wallSeconds(wall))) + wall.millisecond;
}

bool estHeureHiver(Instant instant) { return parisOffsetMinutes(instant) == 60; }

Result<Instant> newDate(std::string_view text) {
  // The first space stands for the "T" of ISO 8601.
  std::string value(text);
  if (const auto space = value.find(' '); space != std::string::npos) value[space] = 'T';

  WallText in(value);
  CivilDateTime wall;
  if (!in.digits(4, wall.year) || !in.eat('-') || !in.digits(2, wall.month) || !in.eat('-') ||
      !in.digits(2, wall.day)) {
    return invalid(text);
  }
  if (wall.month < 1 || wall.month > 12 || wall.day < 1 ||
      wall.day > daysInMonth(wall.year, wall.month)) {
    return invalid(text);
  }
  if (in.eat('T')) {
    if (!in.digits(2, wall.hour) || !in.eat(':') || !in.digits(2, wall.minute)) {
      return invalid(text);
    }
    if (in.eat(':')) {
      if (!in.digits(2, wall.second)) return invalid(text);
      if (in.eat('.') || in.eat(',')) {
        // Fractions of a second: milliseconds kept, finer digits dropped.
        int digit = 0, count = 0, millis = 0;
        while (in.digits(1, digit)) {
          if (count < 3) millis = millis * 10 + digit;
          ++count;
        }
        if (count == 0) return invalid(text);
        for (int i = count; i < 3; ++i) millis *= 10;
        wall.millisecond = millis;
      }
    }
    if (wall.hour > 23 || wall.minute > 59 || wall.second > 59) return invalid(text);
    if (in.peek() == 'Z' || in.peek() == 'z') {
      return Result<Instant>::failure("Date invalide : " + quoted(text) +
                                      " est en temps universel (Z) ; l'heure attendue est celle "
                                      "de Paris.");
    }
    if (in.peek() == '+' || in.peek() == '-') {
      // A written offset is accepted and ignored: the text is Paris wall-clock time anyway.
      in.eat(in.peek());
      int hours = 0, minutes = 0;
      if (!in.digits(2, hours)) return invalid(text);
      if (in.eat(':')) {
        if (!in.digits(2, minutes)) return invalid(text);
      } else {
        in.digits(2, minutes);
      }
      if (hours > 23 || minutes > 59) return invalid(text);
    }
  }
  if (!in.atEnd()) return invalid(text);
  return Result<Instant>::success(parisInstant(wall));
}

}  // namespace velmo::time
