/*
 * Turns an instant into French text on the Paris clock, either in one of nine fixed shapes or from
 * a free set of fields. A field set is first looked up by formatOf, and compose handles it only
 * when no fixed shape matches. The overloads taking text parse it with newDate, hand back its
 * error on failure, and otherwise join the instant path. The tables are constant, but kFormats,
 * fieldsOf and format have to agree, because a match on fields selects the layout that format
 * writes.
 */
#include "velmo/time/formats.h"

#include <array>
#include <cstdio>

#include "velmo/time/paris.h"

namespace velmo::time {

namespace {

// CLDR "fr" (gregorian, format context) names.
constexpr std::array<std::string_view, 7> kWeekdayLong = {
    "dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"};
constexpr std::array<std::string_view, 7> kWeekdayShort = {"dim.", "lun.", "mar.", "mer.",
                                                           "jeu.", "ven.", "sam."};
constexpr std::array<std::string_view, 12> kMonthLong = {
    "janvier", "février", "mars",      "avril",   "mai",      "juin",
    "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
// The full stop is part of the name, and mars, mai, juin and août have none, so the code that
// joins the parts adds no stop itself.
constexpr std::array<std::string_view, 12> kMonthShort = {"janv.", "févr.", "mars",  "avr.",
                                                          "mai",   "juin",  "juil.", "août",
                                                          "sept.", "oct.",  "nov.",  "déc."};

std::string twoDigits(int value) {
  char buffer[16];
  // The width is a minimum: 5 becomes 05, while a value of three or more digits is kept whole.
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

std::string number(int value) { return std::to_string(value); }

std::string timeText(const CivilDateTime& w) {
  return twoDigits(w.hour) + ":" + twoDigits(w.minute);
}

bool isText(FieldStyle s) { return s == FieldStyle::kShort || s == FieldStyle::kLong; }
bool isNumber(FieldStyle s) { return s == FieldStyle::kNumeric || s == FieldStyle::kTwoDigit; }

// Any style other than kLong, numeric ones included, gives the short name.
std::string weekdayText(const CivilDateTime& w, FieldStyle style) {
  return std::string(style == FieldStyle::kLong ? frenchWeekdayLong(w.weekday)
                                                : frenchWeekdayShort(w.weekday));
}

std::string dayText(const CivilDateTime& w, FieldStyle style) {
  return style == FieldStyle::kTwoDigit ? twoDigits(w.day) : number(w.day);
}

std::string yearText(const CivilDateTime& w, FieldStyle style) {
  // The second modulo keeps the result in 0..99 for negative years too: 2026 gives 26 and -1 gives
  // 99.
  return style == FieldStyle::kTwoDigit ? twoDigits(((w.year % 100) + 100) % 100) : number(w.year);
}

// Field sets that are not the page's: the same names, in French order.
std::string compose(const CivilDateTime& w, const DateTimeFields& f) {
  std::string date;
  // The separator is written only between two parts, so a field left out leaves no stray space.
  auto add = [&date](const std::string& part, std::string_view separator) {
    if (!date.empty()) date += separator;
    date += part;
  };
  if (f.weekday != FieldStyle::kNone) add(weekdayText(w, f.weekday), " ");
  if (isNumber(f.month)) {
    // Numeric dates are dd/mm/yyyy with two-digit day and month.
    std::string numeric;
    // The day's own style is not consulted here, whereas the year's is: a two-digit year gives
    // 05/01/26. Without a day the group starts at the month, as in 01/2026.
    if (f.day != FieldStyle::kNone) numeric = twoDigits(w.day);
    numeric += (numeric.empty() ? "" : "/") + twoDigits(w.month);
    if (f.year != FieldStyle::kNone) numeric += "/" + yearText(w, f.year);
    add(numeric, " ");
  } else {
    if (f.day != FieldStyle::kNone) add(dayText(w, f.day), " ");
    // With no month at all, the day and year simply follow each other.
    if (isText(f.month)) {
      add(std::string(f.month == FieldStyle::kLong ? frenchMonthLong(w.month)
                                                   : frenchMonthShort(w.month)),
          " ");
    }
    if (f.year != FieldStyle::kNone) add(yearText(w, f.year), " ");
  }

  std::string time;
  // An hour and minute together are written with two digits whatever their styles. An hour alone
  // reads "09 h", and a minute alone is not padded.
  if (f.hour != FieldStyle::kNone && f.minute != FieldStyle::kNone) {
    time = timeText(w);
  } else if (f.hour != FieldStyle::kNone) {
    time = twoDigits(w.hour) + " h";
  } else if (f.minute != FieldStyle::kNone) {
    time = number(w.minute);
  }
  if (date.empty()) return time;
  if (time.empty()) return date;
  // Only a long month takes the "à" joiner: "5 janvier à 09:05", but "5 janv. 09:05".
  return date + (f.month == FieldStyle::kLong ? std::string(kDateTimeJoiner) : std::string(" ")) +
         time;
}

// Two of the shapes are built by calling this function again, so a change to kShortDate also
// changes kShortDateYear, and a change to kLongDate also changes kLongDateTime.
std::string format(const CivilDateTime& w, Format f) {
  switch (f) {
    case Format::kTime:
      return timeText(w);
    case Format::kWeekday:
      return std::string(frenchWeekdayLong(w.weekday));
    case Format::kMonthShort:
      return std::string(frenchMonthShort(w.month));
    case Format::kLongDate:
      return std::string(frenchWeekdayLong(w.weekday)) + " " + number(w.day) + " " +
             std::string(frenchMonthLong(w.month)) + " " + number(w.year);
    case Format::kShortDate:
      return std::string(frenchWeekdayShort(w.weekday)) + " " + number(w.day) + " " +
             std::string(frenchMonthShort(w.month));
    case Format::kShortDateYear:
      return format(w, Format::kShortDate) + " " + number(w.year);
    case Format::kNumericDate:
      return twoDigits(w.day) + "/" + twoDigits(w.month) + "/" + number(w.year);
    case Format::kLongDateTime:
      return format(w, Format::kLongDate) + std::string(kDateTimeJoiner) + timeText(w);
    case Format::kDateTimeNoWeekday:
      return number(w.day) + " " + std::string(frenchMonthLong(w.month)) + " " + number(w.year) +
             std::string(kDateTimeJoiner) + timeText(w);
  }
  // Reached only by a value that is none of the enumerators. Having no default label lets
  // compilers warn when a new format has no case.
  return {};
}

bool sameFields(const DateTimeFields& a, const DateTimeFields& b) {
  return a.weekday == b.weekday && a.day == b.day && a.month == b.month && a.year == b.year &&
         a.hour == b.hour && a.minute == b.minute;
}

// formatOf searches this list, so a format missing from it would not be recognised by its fields.
// The order is free because the nine field sets all differ.
constexpr std::array<Format, 9> kFormats = {
    Format::kTime,        Format::kWeekday,      Format::kMonthShort,
    Format::kLongDate,    Format::kShortDate,    Format::kShortDateYear,
    Format::kNumericDate, Format::kLongDateTime, Format::kDateTimeNoWeekday};

}  // namespace

// These four lookups return empty text for an index out of range instead of reading past the
// table. Months count from 1, hence the shift by one in theirs.
std::string_view frenchWeekdayLong(int weekday) {
  return weekday >= 0 && weekday < 7 ? kWeekdayLong[static_cast<std::size_t>(weekday)] : "";
}
std::string_view frenchWeekdayShort(int weekday) {
  return weekday >= 0 && weekday < 7 ? kWeekdayShort[static_cast<std::size_t>(weekday)] : "";
}
std::string_view frenchMonthLong(int month) {
  return month >= 1 && month <= 12 ? kMonthLong[static_cast<std::size_t>(month - 1)] : "";
}
std::string_view frenchMonthShort(int month) {
  return month >= 1 && month <= 12 ? kMonthShort[static_cast<std::size_t>(month - 1)] : "";
}

// Fields not named in an initializer keep kNone, which sameFields compares too. The date-time
// shapes ask for a numeric hour, yet format still writes it with two digits through timeText.
DateTimeFields fieldsOf(Format format) {
  using S = FieldStyle;
  switch (format) {
    case Format::kTime:
      return {.hour = S::kTwoDigit, .minute = S::kTwoDigit};
    case Format::kWeekday:
      return {.weekday = S::kLong};
    case Format::kMonthShort:
      return {.month = S::kShort};
    case Format::kLongDate:
      return {.weekday = S::kLong, .day = S::kNumeric, .month = S::kLong, .year = S::kNumeric};
    case Format::kShortDate:
      return {.weekday = S::kShort, .day = S::kNumeric, .month = S::kShort};
    case Format::kShortDateYear:
      return {.weekday = S::kShort, .day = S::kNumeric, .month = S::kShort, .year = S::kNumeric};
    case Format::kNumericDate:
      return {.day = S::kNumeric, .month = S::kNumeric, .year = S::kNumeric};
    case Format::kLongDateTime:
      return {.weekday = S::kLong,
              .day = S::kNumeric,
              .month = S::kLong,
              .year = S::kNumeric,
              .hour = S::kNumeric,
              .minute = S::kTwoDigit};
    case Format::kDateTimeNoWeekday:
      return {.day = S::kNumeric,
              .month = S::kLong,
              .year = S::kNumeric,
              .hour = S::kNumeric,
              .minute = S::kTwoDigit};
  }
  return {};
}

// The match is exact, style by style. A numeric date asked for with a two-digit day finds no
// format here, and compose then produces the same 05/01/2026.
std::optional<Format> formatOf(const DateTimeFields& fields) {
  for (Format f : kFormats) {
    if (sameFields(fieldsOf(f), fields)) return f;
  }
  // The time is asked for as numeric or 2-digit hour and minute alike.
  if (isNumber(fields.hour) && isNumber(fields.minute) && fields.weekday == FieldStyle::kNone &&
      fields.day == FieldStyle::kNone && fields.month == FieldStyle::kNone &&
      fields.year == FieldStyle::kNone) {
    return Format::kTime;
  }
  return std::nullopt;
}

std::string newIntlDateTimeFormat(Instant instant, Format format) {
  // The qualified name is needed because the parameter called format hides the function.
  return velmo::time::format(parisWallTime(instant), format);
}

std::string newIntlDateTimeFormat(Instant instant, const DateTimeFields& fields) {
  if (const auto f = formatOf(fields)) return newIntlDateTimeFormat(instant, *f);
  return compose(parisWallTime(instant), fields);
}

Result<std::string> newIntlDateTimeFormat(std::string_view text, Format format) {
  const auto instant = newDate(text);
  // The message is wrapped again because the parse result holds an Instant and this one holds a
  // string.
  if (!instant) return Result<std::string>::failure(instant.error());
  return Result<std::string>::success(newIntlDateTimeFormat(instant.value(), format));
}

Result<std::string> newIntlDateTimeFormat(std::string_view text, const DateTimeFields& fields) {
  const auto instant = newDate(text);
  if (!instant) return Result<std::string>::failure(instant.error());
  return Result<std::string>::success(newIntlDateTimeFormat(instant.value(), fields));
}

std::string dateToYYYYMMDD(Instant instant) {
  // The numeric date dd/mm/yyyy read back as year-month-day.
  const std::string numeric = newIntlDateTimeFormat(instant, Format::kNumericDate);
  // For 05/01/2026 the slashes are at 2 and 5, giving "2026", "01" and "05". Taking the year as
  // everything after the second slash avoids assuming it has four digits. Both searches succeed
  // because kNumericDate writes two slashes.
  const auto first = numeric.find('/');
  const auto second = numeric.find('/', first + 1);
  return numeric.substr(second + 1) + "-" + numeric.substr(first + 1, second - first - 1) + "-" +
         numeric.substr(0, first);
}

Result<std::string> dateToYYYYMMDD(std::string_view text) {
  const auto instant = newDate(text);
  if (!instant) return Result<std::string>::failure(instant.error());
  // The parsed value is an Instant, so this call picks the other overload and does not recurse.
  return Result<std::string>::success(dateToYYYYMMDD(instant.value()));
}

}  // namespace velmo::time
