// The browser's decoders that the renew link relies on: the query string of an address as
// URLSearchParams reads it, and atob's base64 with its byte-per-character result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo::js {

// application/x-www-form-urlencoded decoding: "+" is a space and a "%" not followed by two hex
// digits stays as it is.
std::string formDecode(std::string_view text);

// The value of the first `key` of an address's query (the fragment excluded), decoded as a form
// value; std::nullopt when the key is absent.
std::optional<std::string> queryValue(std::string_view address, std::string_view key);

// atob: standard alphabet, ASCII white space ignored, padding optional but exact; std::nullopt
// where atob throws.
std::optional<std::string> base64Decode(std::string_view text);

// Each byte taken as one character (U+0000 to U+00FF), written as UTF-8: what JSON.parse sees
// of atob's result.
std::string latin1ToUtf8(std::string_view bytes);

}  // namespace velmo::js
