// The pieces of an Internet message that the transports share: addresses, encoded words,
// the header block and the body encoding.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::mail::mime {

bool isValidUtf8(std::string_view text);

// A pragmatic address check ("local@domain", UTF-8 allowed), strict on everything that could
// change the meaning of an SMTP command or a header: no spaces, controls, angle brackets,
// quotes, commas or semicolons.
bool isValidAddress(std::string_view address);

// The text with every control character shown as "?": safe to put on one output line.
std::string printable(std::string_view text);

// RFC 4648 base64, standard alphabet, padded; with lineLength > 0 the output is cut into
// lines of that length ended by CRLF.
std::string base64(std::string_view bytes, std::size_t lineLength = 0);

// A header value as it may appear on the wire: printable ASCII is kept as is, anything else
// becomes "=?UTF-8?B?…?=" words of at most 75 characters, folded with CRLF + space, each word
// holding whole UTF-8 sequences only. `firstLineUsed` is the width already taken on the first
// line ("Subject: " = 9), so that every line holding a word stays within 76 characters.
std::string encodeHeaderText(std::string_view text, std::size_t firstLineUsed = 0);

// `"name" <address>`, `name <address>` or an encoded-word name, as the name requires.
std::string mailbox(std::string_view name, std::string_view address);

// "Tue, 15 Dec 2026 11:48:05 +0000" (always UTC, English names whatever the locale).
std::string rfc5322Date(std::time_t when);

// Lowercase hexadecimal of `bytes` random bytes from the system's generator.
std::string randomHex(std::size_t bytes);

struct Header {
  std::string name;
  std::string value;  // Already encoded; may hold CRLF + space folds.
};

// One HTML message in UTF-8, body in base64 (exact bytes, short lines, 7-bit clean).
struct Composition {
  std::vector<Header> headers;
  std::string body;  // CRLF line ends.
};

std::string serialize(const Composition& composition);

}  // namespace velmo::mail::mime
