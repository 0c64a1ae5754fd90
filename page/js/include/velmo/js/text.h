// Text helpers with the page's rules: Unicode-aware case mapping for the channel names, the
// URI-component percent-encoding, and slicing by characters rather than bytes.
#pragma once

#include <string>
#include <string_view>

namespace velmo::js {

// Upper and lower case of UTF-8 text for Latin (including Latin-1 and Latin Extended-A), Greek
// and Cyrillic letters, as JavaScript's toUpperCase/toLowerCase map them ("ß" -> "SS");
// everything else, and invalid bytes, pass unchanged.
std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);

// encodeURIComponent: every byte except letters, digits and - _ . ! ~ * ' ( ) becomes %XX.
std::string encodeUriComponent(std::string_view text);

// A configured base address ("https://host" with or without a final "/") followed by `path`.
std::string joinBase(std::string_view base, std::string_view path);

// `text` without its last `count` characters (UTF-8 code points), followed by `replacement`;
// like JavaScript's text.slice(0, -count) + replacement.
std::string replaceLastChars(std::string_view text, std::size_t count,
                             std::string_view replacement);

// `text` with the first occurrence of `what` replaced.
std::string replaceFirst(std::string_view text, std::string_view what, std::string_view with);

// Whether `haystack` contains `needle` (byte-wise; both in the same case already).
inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace velmo::js
