// Checked reading of JSON from peers and storage, and the few JavaScript value rules the page's
// wire formats depend on (how a number becomes text, loose comparison with a number).
//
// Everything here is total: no function throws, whatever the input.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::js {

// Ordered, so that members keep the order in which peers sent them and in which we send them.
using Json = nlohmann::ordered_json;

// Parses text; std::nullopt when it is not JSON (never throws, also on invalid UTF-8).
std::optional<Json> parseJson(std::string_view text);
// Whether `text` nests arrays and objects no deeper than any peer or stored file of ours does (64):
// deeper values would exhaust the stack when written out or compared. parseJson checks it first.
bool nestingWithinLimit(std::string_view text);
// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dumpJson(const Json& value);

// The member `key` of `object` when `object` is an object holding it, else nullptr.
const Json* member(const Json& object, std::string_view key);
// Follows a path of member names ("result", "token"); nullptr as soon as one is missing.
const Json* path(const Json& object, std::initializer_list<std::string_view> keys);

// Typed reads: std::nullopt when absent or of another type.
std::optional<std::string> textAt(const Json* value);
// A finite number (integer or float) within ±2^53, truncated towards zero.
std::optional<std::int64_t> integerAt(const Json* value);
std::optional<double> numberAt(const Json* value);

// true only for the boolean true ("success is exactly true").
bool isTrue(const Json* value);

// An identifier as operators send them: a text or a number.
bool isId(const Json& value);

// JavaScript's String(value) for texts and numbers (12 -> "12", 1.5 -> "1.5"); other types give
// their compact JSON text.
std::string jsText(const Json& value);

// JavaScript's Number(text): surrounding white space ignored, "" -> 0, decimal with optional
// sign, fraction and exponent, 0x/0o/0b integers, Infinity; std::nullopt where JS gives NaN.
std::optional<double> jsNumber(std::string_view text);

// JavaScript's `value == n` for a number n: numbers compare by value, texts through Number(),
// booleans as 0/1, everything else is unequal.
bool looseEqualsNumber(const Json& value, double n);

}  // namespace velmo::js
