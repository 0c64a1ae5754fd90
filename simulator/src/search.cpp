#include "velmo/simulator/search.h"

#include <cstdio>

#include "velmo/simulator/paris.h"

namespace velmo::simulator {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

std::optional<int> parseClockBound(const std::string& text, bool upper) {
  if (text.size() == 2 && isDigit(text[0]) && isDigit(text[1])) {
    const int h = (text[0] - '0') * 10 + (text[1] - '0');
    if (h > 23) return std::nullopt;
    return h * 60 + (upper ? 59 : 0);
  }
  if (text.size() == 5 && isDigit(text[0]) && isDigit(text[1]) && text[2] == ':' &&
      isDigit(text[3]) && isDigit(text[4])) {
    const int h = (text[0] - '0') * 10 + (text[1] - '0');
    const int m = (text[3] - '0') * 10 + (text[4] - '0');
    if (h > 23 || m > 59) return std::nullopt;
    return h * 60 + m;
  }
  return std::nullopt;
}

SearchAnswer searchSame(const Guide& guide, std::int64_t now, int days, const std::string& channel,
                        const std::string& searchType, const std::string& title,
                        const std::string& after, const std::string& before) {
  SearchAnswer answer;
  const Channel* c = findChannelByName(channel);
  if (c == nullptr) {
    answer.error = "unknown channel";
    return answer;
  }
  if (searchType != "same") {
    answer.error = "unsupported searchType";
    return answer;
  }
  const std::string wanted = lowerAscii(withoutEpisodeSuffix(trim(title)));
  if (wanted.empty()) {
    answer.error = "empty search";
    return answer;
  }
  const auto from = parseClockBound(after, false);
  const auto to = parseClockBound(before, true);
  if (!from || !to) {
    answer.error = "after and before must be HH:MM or HH";
    return answer;
  }

  const std::int64_t today = parisDay(now);
  answer.untilSeconds = parisMidnight(today + days);
  for (std::int64_t d = today; d < today + days; ++d) {
    for (auto& b : guide.day(*c, d)) {
      if (lowerAscii(withoutEpisodeSuffix(b.title)) != wanted) continue;
      const int minute = parisSecondOfDay(b.start) / 60;
      const bool inRange =
          *from <= *to ? (minute >= *from && minute <= *to) : (minute >= *from || minute <= *to);
      if (inRange) answer.guide.push_back(std::move(b));
    }
  }
  answer.success = true;
  return answer;
}

std::string parisDateTimeText(std::int64_t seconds) {
  const CivilDate d = civilFromDays(parisDay(seconds));
  const int s = parisSecondOfDay(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", d.year, d.month, d.day, s / 3600,
                (s / 60) % 60);
  return buf;
}

}  // namespace velmo::simulator
