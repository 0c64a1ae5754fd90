/*
 * Provides the pieces a message is made of: address checks, encoded header text, mailboxes, dates,
 * base64 and the final joining of fields and body. The functions share no state, and their output
 * is plain text that the composer assembles and the DKIM signer hashes. isValidAddress rests on
 * the UTF-8 check, mailbox on encodeHeaderText, and that in turn on base64. Text that may hold
 * control characters goes through printable() before it enters an error line.
 */
#include "mime.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace velmo::mail::mime {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte, so text that is not
// UTF-8 still advances).
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool isAtext(unsigned char c) {
  // Any high byte passes, since the only check of whole sequences is isValidUtf8, which
  // isValidAddress runs first. mailbox() excludes these bytes again for display names.
  if (c >= 0x80) return true;  // UTF-8 (SMTPUTF8)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool isDomainChar(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-';
}

// Refuses an empty text and a dot at the start, at the end or next to another dot; every other
// character must satisfy allowed. "a.b" passes, "a..b" does not.
bool dotSeparated(std::string_view text, bool (*allowed)(unsigned char)) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = 0;
  for (char ch : text) {
    if (ch == '.') {
      if (previous == '.') return false;
    } else if (!allowed(static_cast<unsigned char>(ch))) {
      return false;
    }
    previous = ch;
  }
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    // Tested before the loop below, which would otherwise read past the end of a sequence cut
    // short.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. The bytes C0 AF decode to
    // 0x2F, below the 0x80 of two-byte sequences, so this overlong form is refused; ED A0 80 gives
    // 0xD800, a surrogate, and is refused too.
    static constexpr std::array<char32_t, 5> kMinimum{0, 0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool isValidAddress(std::string_view address) {
  if (address.size() > 254 || !isValidUtf8(address)) return false;
  // The last "@" splits the address. Since isAtext does not accept "@", "a@b@c" fails on its local
  // part "a@b". Quoted local parts and bracketed IP addresses fail as well, while a domain without
  // a dot passes. Spaces, line breaks and angle brackets are refused, so an accepted address
  // cannot break out of the "<...>" the headers put around it.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto local = address.substr(0, at);
  const auto domain = address.substr(at + 1);
  if (local.size() > 64) return false;
  return dotSeparated(local, isAtext) && dotSeparated(domain, isDomainChar);
}

// Replaces byte for byte, so the length stays the same and UTF-8 text is left intact.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) ch = '?';
  }
  return out;
}

// A lineLength of 0 means one unbroken line; otherwise every line, the last included, ends with
// CRLF.
std::string base64(std::string_view bytes, std::size_t lineLength) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + (lineLength ? bytes.size() / lineLength * 2 + 2 : 0));
  std::size_t column = 0;
  auto put = [&](char ch) {
    out.push_back(ch);
    if (lineLength && ++column == lineLength) {
      out += "\r\n";
      column = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(kBase64Alphabet[(v >> 6) & 63]);
    put(kBase64Alphabet[v & 63]);
  }
  // One or two bytes are left over. One byte gives two digits and "==", two bytes give three
  // digits and "=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(two ? kBase64Alphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  // A full last line already got its CRLF from put. With 76 columns, 57 bytes fill one line
  // exactly and nothing is added here; 58 bytes leave 4 characters on a second line, which is
  // ended here.
  if (lineLength && column != 0) out += "\r\n";
  return out;
}

std::string encodeHeaderText(std::string_view text, std::size_t firstLineUsed) {
  // Text that could go unencoded is still encoded above 900 bytes, because it would otherwise stay
  // on one line and SMTP allows 998 characters there.
  bool plain = text.size() <= 900;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) plain = false;
  }
  // "=?" is where a reader would start decoding: such text is encoded so it reads as written.
  if (plain && text.find("=?") == std::string_view::npos) return std::string(text);

  // A word is at most 75 characters and a line holding words at most 76 (RFC 2047). The
  // "=?UTF-8?B?" and "?=" around the base64 take 12; base64 gives 3 bytes per 4 characters.
  // A continuation line starts with one space: 75 characters, 45 bytes.
  auto bytesFor = [](std::size_t width) {
    const std::size_t word = std::min<std::size_t>(75, width);
    return word > 16 ? (word - 12) / 4 * 3 : 3;
  };
  // After "Subject: " 76 - 9 = 67 columns remain, so (67 - 12) / 4 * 3 = 39 bytes fit: 52 base64
  // characters plus 12 make a word of 64. From 60 used columns on, the first word gets the minimum
  // of 3 bytes.
  const std::size_t firstBytes = bytesFor(firstLineUsed < 60 ? 76 - firstLineUsed : 16);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t budget = out.empty() ? firstBytes : bytesFor(75);
    std::size_t end = start;
    while (end < text.size()) {
      const std::size_t next = end + sequenceLength(static_cast<unsigned char>(text[end]));
      // Words break between characters, never inside one, as each must decode by itself. The end >
      // start test lets a first character over the budget through, for instance 4 bytes against 3;
      // without it the outer loop would never advance.
      if (next - start > budget && end > start) break;
      // A lead byte near the end may promise more bytes than the text has.
      end = std::min(next, text.size());
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(text.substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string mailbox(std::string_view name, std::string_view address) {
  const std::string angle = "<" + std::string(address) + ">";
  if (name.empty()) return angle;
  bool atoms = true;
  bool quotable = true;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) quotable = false;
    if (!(isAtext(c) && c < 0x80) && c != ' ') atoms = false;
  }
  // Words of plain atoms go unquoted. A name with a dot or comma is quoted instead, and one with
  // non-ASCII or control characters becomes encoded words, which must not stand inside quotes.
  if (atoms && name.front() != ' ' && name.back() != ' ') return std::string(name) + " " + angle;
  if (quotable && name.find("=?") == std::string_view::npos) {
    std::string quoted = "\"";
    for (char ch : name) {
      if (ch == '"' || ch == '\\') quoted.push_back('\\');
      quoted.push_back(ch);
    }
    return quoted + "\" " + angle;
  }
  return encodeHeaderText(name) + " " + angle;
}

std::string rfc5322Date(std::time_t when) {
  // The names are spelled out here because strftime would follow the locale, while mail dates are
  // in English. Time 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buffer;
}

// Gives two digits per byte, so 16 bytes make 32 characters. It throws rather than return
// predictable digits; during a sending, sendMail turns that into a transient failure.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string serialize(const Composition& composition) {
  std::string out;
  for (const auto& header : composition.headers) {
    out += header.name;
    out += ": ";
    out += header.value;
    out += "\r\n";
  }
  // The empty line separates the fields from the body and is needed even when the body is empty.
  // Values and body are written unchanged, so folds and line ends must already be CRLF, and what
  // was signed is what goes out.
  out += "\r\n";
  out += composition.body;
  return out;
}

}  // namespace velmo::mail::mime
