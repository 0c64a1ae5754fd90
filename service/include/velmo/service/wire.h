// The text forms the service writes: its JSON answers and the renew link's value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::service {

using OrderedJson = nlohmann::ordered_json;

// Deeper bodies are refused before anything parses, copies or serialises them: the JSON
// library's copy and dump recurse once per level, so a small body nested thousands deep would
// exhaust the stack. The page never sends more than a handful of levels.
inline constexpr int kMaxNesting = 64;

// True when no array or object in `text` lies more than `limit` levels deep. A scan without
// recursion over the raw bytes; it does not validate the JSON.
bool nestingWithin(std::string_view text, int limit = kMaxNesting);
// Parses `text` when its nesting is within kMaxNesting; a discarded value otherwise.
OrderedJson parseBounded(std::string_view text);

// Compact JSON, pure ASCII: every character outside ASCII as \u escapes of its UTF-16 code
// units, and every slash written "\/". Keys keep their order. Invalid UTF-8 (which a parsed
// request cannot hold) would be replaced rather than throw.
std::string asciiJson(const OrderedJson& value);

// RFC 4648 base64, standard alphabet, padded.
std::string base64(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
// Query-component percent-encoding: letters, digits and "-._~" stay, every other byte is %XX.
std::string percentEncode(std::string_view text);
std::string percentDecode(std::string_view text);

// The renew link's value for a stored payload: the payload re-encoded as asciiJson, base64,
// percent-encoded. nullopt when the stored text is not JSON.
std::optional<std::string> renewLinkValue(std::string_view records);
// The payload's program.title when it is a text.
std::optional<std::string> programTitle(std::string_view records);

}  // namespace velmo::service
