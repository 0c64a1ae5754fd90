// velmo-time: prints the Paris formats of instants and reads Paris wall-clock texts, one JSON
// object per line, for checking the library against other implementations.
//
//   velmo-time 1767600300000          -> {"time":"09:05","weekday":"lundi",...}
//   velmo-time --wall "2026-03-29 02:30"  -> {"instant":1774747800000}
//
// Nothing here reads the machine's zone, so the output is the same everywhere.
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velmo/time/formats.h"
#include "velmo/time/paris.h"

namespace {

using velmo::time::Format;
using velmo::time::Instant;
using velmo::time::newIntlDateTimeFormat;

// Every field is computed from the same instant. nlohmann::json keeps object keys sorted, so the
// printed line runs alphabetically, not in the order listed here.
nlohmann::json describe(Instant instant) {
  return {
      {"time", newIntlDateTimeFormat(instant, Format::kTime)},
      {"weekday", newIntlDateTimeFormat(instant, Format::kWeekday)},
      {"month", newIntlDateTimeFormat(instant, Format::kMonthShort)},
      {"longDate", newIntlDateTimeFormat(instant, Format::kLongDate)},
      {"shortDate", newIntlDateTimeFormat(instant, Format::kShortDate)},
      {"shortDateYear", newIntlDateTimeFormat(instant, Format::kShortDateYear)},
      {"numericDate", newIntlDateTimeFormat(instant, Format::kNumericDate)},
      {"longDateTime", newIntlDateTimeFormat(instant, Format::kLongDateTime)},
      {"dateTimeNoWeekday", newIntlDateTimeFormat(instant, Format::kDateTimeNoWeekday)},
      {"yyyymmdd", velmo::time::dateToYYYYMMDD(instant)},
      {"winter", velmo::time::estHeureHiver(instant)},
  };
}

void print(const nlohmann::json& line) {
  // Indent -1 keeps the object on a single line and false leaves accents as UTF-8. The replace
  // handler matters because error lines can echo raw argument bytes: dump would otherwise throw on
  // invalid UTF-8.
  std::puts(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

}  // namespace

// Arguments are handled left to right, one output line each. A malformed instant sets the status
// to 1 but later arguments still run; with no arguments nothing is printed and the status is 0.
int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--wall") {
      if (i + 1 >= argc) {
        print({{"error", "--wall attend un texte de date et heure."}});
        status = 1;
        break;
      }
      // The increment consumes the text, so the loop does not read it again as an instant.
      const auto instant = velmo::time::newDate(argv[++i]);
      if (instant) {
        print({{"instant", instant.value()}});
      } else {
        // A text newDate refuses is reported as a result and leaves the exit status unchanged.
        print({{"error", instant.error()}});
      }
      continue;
    }
    Instant instant = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), instant);
    // from_chars stops at the first character it cannot use: "12ab" yields 12 without an error, so
    // only the end check rejects it. Empty or out-of-range input is caught by ec.
    if (ec != std::errc{} || end != arg.data() + arg.size()) {
      print({{"error", "Instant illisible (millisecondes attendues) : " + std::string(arg)}});
      status = 1;
      continue;
    }
    print(describe(instant));
  }
  return status;
}
