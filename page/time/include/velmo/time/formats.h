#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmo/time/instant.h"
#include "velmo/time/result.h"

namespace velmo::time {

// The French (CLDR "fr") shapes the page uses, all on the Paris clock.
enum class Format : std::uint8_t {
  kTime,               // 09:05
  kWeekday,            // lundi
  kMonthShort,         // janv.
  kLongDate,           // lundi 5 janvier 2026
  kShortDate,          // lun. 5 janv.
  kShortDateYear,      // lun. 5 janv. 2026
  kNumericDate,        // 05/01/2026
  kLongDateTime,       // lundi 5 janvier 2026 à 09:05
  kDateTimeNoWeekday,  // 5 janvier 2026 à 09:05
};

// One Intl-style option per field; kNone leaves the field out.
enum class FieldStyle : std::uint8_t { kNone, kNumeric, kTwoDigit, kShort, kLong };

struct DateTimeFields {
  FieldStyle weekday = FieldStyle::kNone;
  FieldStyle day = FieldStyle::kNone;
  FieldStyle month = FieldStyle::kNone;
  FieldStyle year = FieldStyle::kNone;
  FieldStyle hour = FieldStyle::kNone;
  FieldStyle minute = FieldStyle::kNone;
};

// The field set the page asks for to get each format.
DateTimeFields fieldsOf(Format format);
// The format a field set asks for, when it is one of the page's.
std::optional<Format> formatOf(const DateTimeFields& fields);

// Formats the instant in Paris time.
std::string newIntlDateTimeFormat(Instant instant, Format format);
// Any field set: the page's sets give their table shapes; other sets are composed from the same
// French names (date fields in the order weekday, day, month, year; then the time).
std::string newIntlDateTimeFormat(Instant instant, const DateTimeFields& fields);
// Text is read with newDate first; its error comes back unchanged.
Result<std::string> newIntlDateTimeFormat(std::string_view text, Format format);
Result<std::string> newIntlDateTimeFormat(std::string_view text, const DateTimeFields& fields);

// The Paris calendar date as YYYY-MM-DD.
std::string dateToYYYYMMDD(Instant instant);
Result<std::string> dateToYYYYMMDD(std::string_view text);

// CLDR "fr" names. weekday: 0 = Sunday; month: 1..12.
std::string_view frenchWeekdayLong(int weekday);
std::string_view frenchWeekdayShort(int weekday);
std::string_view frenchMonthLong(int month);
std::string_view frenchMonthShort(int month);

// The date and time joiner of the two display-only formats.
inline constexpr std::string_view kDateTimeJoiner = " à ";

}  // namespace velmo::time
