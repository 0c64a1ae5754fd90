/*
 * Changes letter case in UTF-8 text and does small edits on addresses. toUpper and toLower share
 * mapCase, which decodes one code point at a time and hands it to upperOf or lowerOf, and those
 * append the result through encode. The mappings cover ranges of Latin, Greek and Cyrillic; other
 * code points pass through as they are. The remaining functions work on the bytes directly and
 * return new strings.
 */
#include "velmo/js/text.h"

#include <cstdint>

namespace velmo::js {
namespace {

// Decodes one code point at `i`; invalid bytes come back as themselves with `valid` false.
char32_t decode(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // A first byte of 0x80 to 0xC1 gets length 0: it is a continuation byte or could only start an
  // overlong form.
  int length = (b0 >= 0xF0 && b0 < 0xF8) ? 4 : (b0 >= 0xE0) ? 3 : (b0 >= 0xC2 && b0 < 0xE0) ? 2 : 0;
  if (length == 0 || i + length > s.size()) {
    valid = false;
    ++i;
    return b0;
  }
  // The shift leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For C3 A9 that gives 3, then 3 * 64 + 0x29 = 0xE9.
  char32_t cp = b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      // Only the first byte is consumed, so the next one is tried as the start of a character.
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += length;
  return cp;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Latin Extended-A pairs: which of the two is the capital depends on the block.
bool extendedACapitalIsEven(char32_t cp) {
  // In the other paired blocks the capital is odd: Ł is U+0141 and ł is U+0142.
  return (cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177);
}
bool extendedAPaired(char32_t cp) {
  return (cp >= 0x100 && cp <= 0x137) || (cp >= 0x139 && cp <= 0x148) ||
         (cp >= 0x14A && cp <= 0x177) || (cp >= 0x179 && cp <= 0x17E);
}

void upperOf(std::string& out, char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return encode(out, cp - 0x20);
  if (cp == 0xDF) return out.append("SS"), void();
  if (cp == 0xB5) return encode(out, 0x39C);
  // U+00F7, the division sign, sits among the small letters and would turn into the multiplication
  // sign.
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return encode(out, cp - 0x20);
  if (cp == 0xFF) return encode(out, 0x178);
  // Must come before the pair rule, which would take U+0131 for the small form of U+0130.
  if (cp == 0x131) return encode(out, 'I');
  if (cp == 0x17F) return encode(out, 'S');
  if (extendedAPaired(cp)) {
    bool even = cp % 2 == 0;
    bool isLower = extendedACapitalIsEven(cp) ? !even : even;
    return encode(out, isLower ? cp - 1 : cp);
  }
  if (cp == 0x3C2) return encode(out, 0x3A3);
  if ((cp >= 0x3B1 && cp <= 0x3C1) || (cp >= 0x3C3 && cp <= 0x3CB)) return encode(out, cp - 0x20);
  if (cp == 0x3AC) return encode(out, 0x386);
  if (cp >= 0x3AD && cp <= 0x3AF) return encode(out, cp - 0x25);
  if (cp == 0x3CC) return encode(out, 0x38C);
  if (cp == 0x3CD || cp == 0x3CE) return encode(out, cp - 0x3F);
  if (cp >= 0x430 && cp <= 0x44F) return encode(out, cp - 0x20);
  if (cp >= 0x450 && cp <= 0x45F) return encode(out, cp - 0x50);
  encode(out, cp);
}

void lowerOf(std::string& out, char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return encode(out, cp + 0x20);
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return encode(out, cp + 0x20);
  if (cp == 0x178) return encode(out, 0xFF);
  // U+0130 becomes i followed by a combining dot, two code points, and must be caught before the
  // pair rule turns it into U+0131.
  if (cp == 0x130) return out.append("i\xCC\x87"), void();
  if (extendedAPaired(cp)) {
    bool even = cp % 2 == 0;
    bool isUpper = extendedACapitalIsEven(cp) ? even : !even;
    return encode(out, isUpper ? cp + 1 : cp);
  }
  if ((cp >= 0x391 && cp <= 0x3A1) || (cp >= 0x3A3 && cp <= 0x3AB)) return encode(out, cp + 0x20);
  if (cp == 0x386) return encode(out, 0x3AC);
  if (cp >= 0x388 && cp <= 0x38A) return encode(out, cp + 0x25);
  if (cp == 0x38C) return encode(out, 0x3CC);
  if (cp == 0x38E || cp == 0x38F) return encode(out, cp + 0x3F);
  if (cp >= 0x410 && cp <= 0x42F) return encode(out, cp + 0x20);
  if (cp >= 0x400 && cp <= 0x40F) return encode(out, cp + 0x50);
  encode(out, cp);
}

template <class Map>
std::string mapCase(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    bool valid = true;
    char32_t cp = decode(text, i, valid);
    if (!valid) {
      // Copies the byte as it was; passing 0xFF to encode would write the two bytes of U+00FF.
      out += text[at];
      continue;
    }
    map(out, cp);
  }
  return out;
}

}  // namespace

std::string toUpper(std::string_view text) { return mapCase(text, upperOf); }
std::string toLower(std::string_view text) { return mapCase(text, lowerOf); }

std::string joinBase(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += path;
  return out;
}

std::string encodeUriComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // These are the characters JavaScript's encodeURIComponent leaves alone. The rest is escaped
    // byte by byte, so é becomes %C3%A9.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
                c == '(' || c == ')';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string replaceLastChars(std::string_view text, std::size_t count,
                             std::string_view replacement) {
  // Counts characters, not bytes, by stepping back over continuation bytes. Taking 2 from "p/150"
  // and adding "48" gives "p/148"; a text shorter than count is replaced whole.
  std::size_t end = text.size();
  for (std::size_t n = 0; n < count && end > 0; ++n) {
    --end;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::string out(text.substr(0, end));
  out += replacement;
  return out;
}

std::string replaceFirst(std::string_view text, std::string_view what, std::string_view with) {
  auto at = text.find(what);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out += with;
  out += text.substr(at + what.size());
  return out;
}

}  // namespace velmo::js
