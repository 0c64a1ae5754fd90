/*
 * Checks folding and escaping of iCalendar text, each through a table of named cases. Folded
 * output is cut back into physical lines, each line is checked for length, leading space and whole
 * characters, and the lines are then joined again and compared with the input. Escaping is
 * compared directly with the expected text, including hostile line breaks and malformed UTF-8.
 */
#include "velmo/calendar/content_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::calendar {
namespace {

// Splits at CRLF only, so a lone CR or LF stays inside a line. After the loop, `from` must equal
// the size, which proves that the output ends with CRLF.
std::vector<std::string> physicalLines(const std::string& folded) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at = folded.find("\r\n"); at != std::string::npos;
       at = folded.find("\r\n", from)) {
    lines.push_back(folded.substr(from, at - from));
    from = at + 2;
  }
  EXPECT_EQ(from, folded.size()) << "text after the last CRLF";
  return lines;
}

// Drops exactly one character, the fold's space, from every line but the first. A continuation
// line must not be empty, since substr(1) would throw.
std::string unfold(const std::string& folded) {
  std::string out;
  bool first = true;
  for (const auto& line : physicalLines(folded)) {
    out += first ? line : line.substr(1);
    first = false;
  }
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx: in "é" (C3 A9), A9 matches and C3 does not. On
// a continuation line the byte to test comes after the fold's space.
bool startsInsideSequence(const std::string& line, bool continuation) {
  const std::size_t at = continuation ? 1 : 0;
  return line.size() > at && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80;
}

struct FoldCase {
  const char* name;
  std::string line;
};

TEST(FoldLine, NeverLongerThan75OctetsNeverInsideACharacterAndUnfoldsToTheSameText) {
  // "SUMMARY:" takes 8 octets, so 67 letters make exactly 75 and 68 make 76. With 66 letters the
  // line stands at 74, and a two-octet "é" would reach 76, so the fold comes before it.
  const std::vector<FoldCase> cases = {
      {"short line untouched", "SUMMARY:Le Journal"},
      {"exactly 75 octets stays one line", "SUMMARY:" + std::string(67, 'a')},
      {"76 octets folds once", "SUMMARY:" + std::string(68, 'a')},
      {"two-octet letters across the boundary", "SUMMARY:" + std::string(66, 'a') + "éééééé"},
      {"three-octet signs (en dash) everywhere", "SUMMARY:" +
                                                     [] {
                                                       std::string s;
                                                       // The first line takes 22 dashes (8 + 66 = 74
                                                       // octets); later ones take 24 after their space (1 +
                                                       // 72 = 73).
                                                       for (int i = 0; i < 60; ++i) s += "–";
                                                       return s;
                                                     }()},
      {"four-octet characters", "SUMMARY:x" +
                                    [] {
                                      std::string s;
                                      // Here 16 characters fit on the first line (9 + 64 = 73
                                      // octets) and 18 on each full continuation line (1 + 72 =
                                      // 73).
                                      for (int i = 0; i < 50; ++i)
                                        s += "\xF0\x9F\x93\xBA";  // U+1F4FA, a television
                                      return s;
                                    }()},
      {"very long line", std::string(1000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folded = foldLine(c.line);
    const auto lines = physicalLines(folded);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 75u) << "line " << i;
      if (i > 0) {
        EXPECT_EQ(lines[i][0], ' ');
      }
      // Unfolding rejoins a character cut by a fold, so the text comparison below cannot reveal
      // the cut; the line's first byte can.
      EXPECT_FALSE(startsInsideSequence(lines[i], i > 0)) << "line " << i;
    }
    EXPECT_EQ(unfold(folded), c.line);
    EXPECT_EQ(validUtf8(unfold(folded)), c.line) << "folding broke a character";
  }
  EXPECT_EQ(physicalLines(foldLine("SUMMARY:" + std::string(67, 'a'))).size(), 1u);
  EXPECT_EQ(physicalLines(foldLine("SUMMARY:" + std::string(68, 'a'))).size(), 2u);
}

TEST(EscapeText, SpecialCharactersAreEscapedAndControlCharactersCannotBreakTheFile) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A rejected byte advances the reader by one, so malformed sequences can give several U+FFFD. ED
  // A0 80 decodes to a surrogate, then A0 and 80 are stray: three in all. C0 AF gives two. E9
  // before a space gives one, and the space survives.
  const std::vector<Case> cases = {
      {"plain French text", "Les Héritiers – épisode", "Les Héritiers – épisode"},
      {"comma and semicolon", "Rire, pleurer; chanter", "Rire\\, pleurer\\; chanter"},
      {"backslash", "a\\b", "a\\\\b"},
      {"line feed", "ligne 1\nligne 2", "ligne 1\\nligne 2"},
      {"CRLF is one break", "ligne 1\r\nligne 2", "ligne 1\\nligne 2"},
      {"lone CR is one break", "ligne 1\rligne 2", "ligne 1\\nligne 2"},
      {"an injected property stays inside the value", "X\r\nEND:VEVENT\r\nBEGIN:VEVENT",
       "X\\nEND:VEVENT\\nBEGIN:VEVENT"},
      {"other control characters dropped, tab kept", std::string("a\x01\x1b\tb\x7f", 6), "a\tb"},
      {"invalid UTF-8 replaced", "caf\xE9 cr\xC3", "caf\xEF\xBF\xBD cr\xEF\xBF\xBD"},
      {"encoded surrogate replaced", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash replaced", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeText(c.in), c.out) << c.name;
  }
}

}  // namespace
}  // namespace velmo::calendar
