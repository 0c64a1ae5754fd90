/*
 * Turns a binary TZif file into a table of instants at which the UTC offset changes, plus an
 * optional POSIX TZ rule, and answers which offset applies at a given instant. `TzifZone::parse`
 * walks the bytes strictly in file order with `Bytes`, then hands the footer text to
 * `PosixTz::parse`, which reads it with `TzText`. Lookups use the table up to its last entry and
 * the rule from there on. `resolve` goes the other way, from wall-clock seconds to an instant, by
 * trying offsets and looking each result up again. Unreadable input comes back as a failed
 * `Result`.
 */
#include "velmo/time/tzif.h"

#include <algorithm>
#include <cctype>

#include "velmo/time/civil.h"

namespace velmo::time {

namespace {

constexpr std::int64_t kDay = 86400;

// A cursor over the POSIX TZ text; every reader leaves pos_ untouched on failure.
class TzText {
 public:
  explicit TzText(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  // At the end `peek()` gives '\0', which matches none of the characters the callers ask for.
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // "CET" (three or more letters) or "<+0330>" (three or more of letters, digits, + and -).
  bool name(std::string& out) {
    const std::size_t start = pos_;
    if (eat('<')) {
      while (!atEnd() && peek() != '>') {
        const char c = peek();
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') break;
        ++pos_;
      }
      // `eat` runs first, so `pos_` is already past '>' and the subtraction removes both brackets:
      // "<+03>" gives 5 - 2 = 3 characters, just enough.
      if (!eat('>') || pos_ - start - 2 < 3) return fail(start);
      out = std::string(text_.substr(start + 1, pos_ - start - 2));
      return true;
    }
    while (std::isalpha(static_cast<unsigned char>(peek()))) ++pos_;
    if (pos_ - start < 3) return fail(start);
    out = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  // [+-]hh[:mm[:ss]], hours up to maxHours; the result is in seconds with the written sign.
  bool duration(std::int32_t& out, int maxHours) {
    const std::size_t start = pos_;
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      // The plus sign is optional, so the result is ignored.
      eat('+');
    }
    int hours = 0;
    if (!number(hours, 0, maxHours)) return fail(start);
    int minutes = 0, seconds = 0;
    if (eat(':')) {
      if (!number(minutes, 0, 59)) return fail(start);
      if (eat(':') && !number(seconds, 0, 59)) return fail(start);
    }
    // The sign covers the whole duration, not just the hours: "-3:30" is -(10800 + 1800) = -12600.
    out = sign * (hours * 3600 + minutes * 60 + seconds);
    return true;
  }

  // Reads at most four digits, so the value cannot overflow. A fifth digit stays unread and makes
  // whatever the caller expects next fail.
  bool number(int& out, int min, int max) {
    const std::size_t start = pos_;
    long value = 0;
    while (std::isdigit(static_cast<unsigned char>(peek())) && pos_ - start < 4) {
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    if (pos_ == start || value < min || value > max) return fail(start);
    out = static_cast<int>(value);
    return true;
  }

  // Fills a local rule and copies it out only on success, so a failed read leaves the caller's
  // rule as it was. "M10.5.0/3" gives month 10, week 5, weekday 0 and a time of 10800 seconds.
  bool rule(PosixTz::Rule& out) {
    const std::size_t start = pos_;
    PosixTz::Rule r;
    if (eat('M')) {
      r.kind = PosixTz::Rule::Kind::kMonthWeekDay;
      if (!number(r.month, 1, 12) || !eat('.') || !number(r.week, 1, 5) || !eat('.') ||
          !number(r.weekday, 0, 6)) {
        return fail(start);
      }
    } else if (eat('J')) {
      r.kind = PosixTz::Rule::Kind::kJulianNoLeap;
      if (!number(r.dayNumber, 1, 365)) return fail(start);
    } else {
      r.kind = PosixTz::Rule::Kind::kDayOfYear;
      if (!number(r.dayNumber, 0, 365)) return fail(start);
    }
    // Transition times may reach -167..167 hours (RFC 8536 section 3.3.1).
    if (eat('/') && !duration(r.time, 167)) return fail(start);
    out = r;
    return true;
  }

 private:
  bool fail(std::size_t start) {
    pos_ = start;
    return false;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Big-endian readers over a bounds-checked cursor.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // The subtraction cannot wrap as long as `pos_` stays within the data. `skip` and the integer
  // readers do not check anything, so a successful `has` must cover their bytes first.
  bool has(std::size_t n) const { return n <= bytes_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[pos_++];
    return v;
  }
  // Assembled unsigned, then cast, so that times before 1970 come out negative.
  std::int64_t i64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes_[pos_++];
    return static_cast<std::int64_t>(v);
  }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct Header {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // Bytes between this header and what follows its data block; `timeSize` is 4 in the first block
  // and 8 in the second. Two transitions, two types and 8 name characters take 2*4 + 2 + 2*6 + 8 =
  // 30 bytes in the first form and 38 in the second.
  std::size_t bodySize(std::size_t timeSize) const {
    return std::size_t{timecnt} * timeSize + timecnt + std::size_t{typecnt} * 6 + charcnt +
           std::size_t{leapcnt} * (timeSize + 4) + isstdcnt + isutcnt;
  }
};

// The 44 bytes are 4 of magic, 1 of version, 15 skipped and six 4-byte counts. On failure the
// cursor is not moved back, so the caller has to give up.
bool readHeader(Bytes& in, Header& h) {
  if (!in.has(44)) return false;
  // A braced list is evaluated left to right, which keeps these four reads in file order.
  const char magic[4] = {static_cast<char>(in.u8()), static_cast<char>(in.u8()),
                         static_cast<char>(in.u8()), static_cast<char>(in.u8())};
  if (std::string_view(magic, 4) != "TZif") return false;
  h.version = static_cast<char>(in.u8());
  in.skip(15);
  h.isutcnt = in.u32();
  h.isstdcnt = in.u32();
  h.leapcnt = in.u32();
  h.timecnt = in.u32();
  h.typecnt = in.u32();
  h.charcnt = in.u32();
  // Limits far above any real zone keep the size arithmetic away from overflow.
  return h.typecnt >= 1 && h.typecnt <= 256 && h.charcnt >= 1 && h.timecnt <= 100000 &&
         h.leapcnt <= 100000 && h.charcnt <= 100000 && (h.isutcnt == 0 || h.isutcnt == h.typecnt) &&
         (h.isstdcnt == 0 || h.isstdcnt == h.typecnt);
}

// Day count (since 1970-01-01) of the rule's date in the year.
std::int64_t ruleDay(std::int64_t year, const PosixTz::Rule& rule) {
  switch (rule.kind) {
    case PosixTz::Rule::Kind::kJulianNoLeap: {
      // Day 60 is always 1 March: the leap day is never counted.
      std::int64_t d = daysFromCivil(year, 1, 1) + rule.dayNumber - 1;
      // Day 60 in 2024 first lands on 29 February (1 January + 59) and is moved on to 1 March.
      if (isLeapYear(year) && rule.dayNumber >= 60) ++d;
      return d;
    }
    case PosixTz::Rule::Kind::kDayOfYear:
      // Counted from zero with the leap day included: day 59 is 29 February in a leap year and 1
      // March otherwise.
      return daysFromCivil(year, 1, 1) + rule.dayNumber;
    case PosixTz::Rule::Kind::kMonthWeekDay:
      break;
  }
  // Finds the first matching weekday, then adds whole weeks. For "M10.5.0" in 2026, 1 October is a
  // Thursday, so the first Sunday is the 4th; four weeks later is 1 November, past the month, and
  // the loop steps back to 25 October.
  const std::int64_t first = daysFromCivil(year, rule.month, 1);
  const int firstWeekday = weekdayFromDays(first);
  std::int64_t d = first + (rule.weekday - firstWeekday + 7) % 7 + (rule.week - 1) * 7;
  // Week 5 means the last such weekday of the month.
  const std::int64_t next = first + daysInMonth(year, rule.month);
  while (d >= next) d -= 7;
  return d;
}

}  // namespace

// "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a daylight offset of 7200 and two
// rules. The text must be consumed to its end; empty text fails at the name.
Result<PosixTz> PosixTz::parse(std::string_view text) {
  PosixTz tz;
  TzText in(text);
  std::int32_t offset = 0;
  if (!in.name(tz.stdName_) || !in.duration(offset, 24)) {
    return Result<PosixTz>::failure("Règle de fuseau horaire illisible : " + std::string(text));
  }
  // POSIX offsets count westward: "CET-1" is one hour east of UTC.
  tz.stdOffset_ = -offset;
  tz.dstOffset_ = tz.stdOffset_;
  // A name and an offset alone describe a zone without daylight time.
  if (in.atEnd()) return Result<PosixTz>::success(tz);

  if (!in.name(tz.dstName_)) {
    return Result<PosixTz>::failure("Règle de fuseau horaire illisible : " + std::string(text));
  }
  tz.hasDst_ = true;
  // Daylight time is one hour ahead of standard unless the text writes its own offset after the
  // name.
  tz.dstOffset_ = tz.stdOffset_ + 3600;
  if (in.peek() != ',' && !in.atEnd()) {
    if (!in.duration(offset, 24)) {
      return Result<PosixTz>::failure("Règle de fuseau horaire illisible : " + std::string(text));
    }
    tz.dstOffset_ = -offset;
  }
  if (in.atEnd()) {
    // POSIX leaves the default rule to the implementation; the usual one is the US rule.
    tz.start_ = Rule{Rule::Kind::kMonthWeekDay, 3, 2, 0, 0, 7200};
    tz.end_ = Rule{Rule::Kind::kMonthWeekDay, 11, 1, 0, 0, 7200};
    return Result<PosixTz>::success(tz);
  }
  if (!in.eat(',') || !in.rule(tz.start_) || !in.eat(',') || !in.rule(tz.end_) || !in.atEnd()) {
    return Result<PosixTz>::failure("Règle de fuseau horaire illisible : " + std::string(text));
  }
  return Result<PosixTz>::success(tz);
}

// The rule's time is read on the clock in force just before the change, hence `offsetBefore`. An
// end rule of 25 October at 03:00 with daylight offset 7200 falls at 01:00 UTC.
std::int64_t PosixTz::transitionUtc(std::int64_t year, const Rule& rule,
                                    std::int32_t offsetBefore) const {
  return ruleDay(year, rule) * kDay + rule.time - offsetBefore;
}

LocalTimeType PosixTz::typeAt(std::int64_t unixSeconds) const {
  const LocalTimeType standard{stdOffset_, false, stdName_};
  if (!hasDst_) return standard;
  const LocalTimeType daylight{dstOffset_, true, dstName_};
  int year = 0, month = 0, day = 0;
  // Division truncates toward zero, so a negative remainder takes one more day off: with offset 0,
  // second -1 belongs to day -1, 31 December 1969.
  civilFromDays((unixSeconds + stdOffset_) / kDay - ((unixSeconds + stdOffset_) % kDay < 0 ? 1 : 0),
                year, month, day);
  // Look at the neighbouring years too: a rule's time may push a transition across New Year.
  bool dst = false;
  // The most recent change at or before the instant decides. Nothing assumes that start precedes
  // end within a year, so daylight time may run across New Year.
  std::int64_t latest = INT64_MIN;
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    const std::int64_t start = transitionUtc(y, start_, stdOffset_);
    const std::int64_t end = transitionUtc(y, end_, dstOffset_);
    if (start <= unixSeconds && start > latest) {
      latest = start;
      dst = true;
    }
    if (end <= unixSeconds && end > latest) {
      latest = end;
      dst = false;
    }
  }
  return dst ? daylight : standard;
}

Result<TzifZone> TzifZone::parse(std::span<const std::uint8_t> bytes) {
  auto bad = [](const char* why) {
    return Result<TzifZone>::failure(std::string("Fichier de fuseau horaire illisible : ") + why);
  };
  Bytes in(bytes);
  // The first block holds 32-bit times and serves only to find the second, which repeats the
  // header with 64-bit times.
  Header v1;
  if (!readHeader(in, v1)) return bad("en-tête");
  if (v1.version < '2') return bad("version 1 sans corps 64 bits");
  if (!in.has(v1.bodySize(4))) return bad("tronqué");
  in.skip(v1.bodySize(4));

  Header h;
  if (!readHeader(in, h)) return bad("second en-tête");
  // This one check covers the whole data block, so the reads below need none of their own.
  if (!in.has(h.bodySize(8))) return bad("tronqué");

  TzifZone zone;
  zone.transitions_.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::int64_t t = in.i64();
    // Strictly increasing times are what the binary search in `typeAt` relies on; duplicates are
    // refused too.
    if (!zone.transitions_.empty() && t <= zone.transitions_.back()) return bad("ordre des dates");
    zone.transitions_.push_back(t);
  }
  zone.transitionTypes_.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::uint8_t type = in.u8();
    // Checked here because `typeAt` later uses the value as an index into `types_` without a test.
    if (type >= h.typecnt) return bad("type inconnu");
    zone.transitionTypes_.push_back(type);
  }
  // Holds a type until its name can be read, since the name characters come after all the type
  // records.
  struct RawType {
    std::int32_t offset;
    bool dst;
    std::uint8_t abbr;
  };
  std::vector<RawType> raw;
  for (std::uint32_t i = 0; i < h.typecnt; ++i) {
    const auto offset = static_cast<std::int32_t>(in.u32());
    const std::uint8_t dst = in.u8();
    const std::uint8_t abbr = in.u8();
    // The offset range is -24:59:59 to +25:59:59 in seconds. The last test keeps the name's start
    // inside the character block.
    if (offset < -89999 || offset > 93599 || dst > 1 || abbr >= h.charcnt) return bad("type");
    raw.push_back({offset, dst == 1, abbr});
  }
  // `rest()` does not advance the cursor, so the skip below counts these characters again.
  const auto chars = in.rest().first(h.charcnt);
  for (const RawType& r : raw) {
    std::string abbr;
    // A name runs from its index to the next NUL: in "LMT\0CET\0", index 4 gives "CET".
    for (std::size_t i = r.abbr; i < chars.size() && chars[i] != 0; ++i) {
      abbr.push_back(static_cast<char>(chars[i]));
    }
    zone.types_.push_back({r.offset, r.dst, abbr});
  }
  // Leap-second records and the standard/UT indicators do not change local time.
  in.skip(h.charcnt + std::size_t{h.leapcnt} * 12 + h.isstdcnt + h.isutcnt);

  const auto footer = in.rest();
  // The footer is a TZ text between two newlines. Two newlines with nothing between them are
  // accepted and leave the zone without a rule.
  if (footer.size() < 2 || footer[0] != '\n') return bad("pied de fichier");
  std::size_t end = 1;
  while (end < footer.size() && footer[end] != '\n') ++end;
  if (end == footer.size()) return bad("pied de fichier");
  zone.footer_.assign(footer.begin() + 1, footer.begin() + static_cast<std::ptrdiff_t>(end));
  if (!zone.footer_.empty()) {
    auto rule = PosixTz::parse(zone.footer_);
    if (!rule) return bad("règle du pied de fichier");
    zone.rule_ = rule.value();
  }
  return Result<TzifZone>::success(std::move(zone));
}

LocalTimeType TzifZone::typeAt(std::int64_t unixSeconds) const {
  // Before the first change the first type applies. With no table the rule covers all time, and a
  // zone with neither table nor types gives a default `LocalTimeType`.
  if (transitions_.empty() || unixSeconds < transitions_.front()) {
    if (transitions_.empty() && rule_) return rule_->typeAt(unixSeconds);
    return types_.empty() ? LocalTimeType{} : types_.front();
  }
  // The rule takes over from the last change itself; without one, the last type stays in force.
  if (unixSeconds >= transitions_.back() && rule_) return rule_->typeAt(unixSeconds);
  // Finds the first change after the instant, then steps back one. With changes at 100 and 200,
  // 150 gives index 0. The early return above rules out stepping back from the first entry.
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unixSeconds);
  const auto index = static_cast<std::size_t>(it - transitions_.begin()) - 1;
  return types_[transitionTypes_[index]];
}

std::int64_t TzifZone::resolve(std::int64_t wallSeconds) const {
  return resolveWallSeconds(wallSeconds, [this](std::int64_t t) { return offsetAt(t); });
}

std::int64_t resolveWallSeconds(std::int64_t wallSeconds,
                                const std::function<std::int32_t(std::int64_t)>& offsetAt) {
  // Real zones change offset at most once within two days, so the offsets a day either side
  // are the only candidates.
  const std::int32_t before = offsetAt(wallSeconds - kDay);
  const std::int32_t after = offsetAt(wallSeconds + kDay);
  // A candidate holds only if the instant it produces really has the offset that was assumed.
  const bool beforeFits = offsetAt(wallSeconds - before) == before;
  const bool afterFits = offsetAt(wallSeconds - after) == after;
  // Both fit when the offset is unchanged or the reading occurs twice; the earlier instant wins.
  // In Paris, 02:30 on 25 October 2026 could be 00:30 or 01:30 UTC, and 00:30 is returned.
  if (beforeFits && afterFits) return std::min(wallSeconds - before, wallSeconds - after);
  if (afterFits) return wallSeconds - after;
  // Inside a gap neither fits: reading with the offset in force before it moves the time
  // forward by the gap's length.
  return wallSeconds - before;
}

}  // namespace velmo::time
