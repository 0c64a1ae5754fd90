/*
 * Parses, inspects and writes JSON values, and converts them to text and numbers by JavaScript's
 * rules. parseJson yields a value or nothing, member and path walk into it by key, and textAt,
 * numberAt, integerAt and isTrue accept the resulting pointer even when it is null, so a lookup
 * can go straight into a reader. looseEqualsNumber builds on jsNumber for text. No state is kept
 * between calls.
 */
#include "velmo/js/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmo::js {
namespace {

constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53

bool isJsSpace(std::string_view text, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    length = 1;
    return true;
  }
  // U+00A0 and U+FEFF, the two non-ASCII spaces that turn up in copied text.
  if (text.substr(i, 2) == "\xC2\xA0") {
    length = 2;
    return true;
  }
  if (text.substr(i, 3) == "\xEF\xBB\xBF") {
    length = 3;
    return true;
  }
  return false;
}

std::string_view trimJsSpace(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && isJsSpace(text, 0, length)) text.remove_prefix(length);
  // Trailing: step back over ASCII spaces and the two multi-byte ones.
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::size_t n : {1u, 2u, 3u}) {
      // The match must be exactly n bytes long: for " 1" the two-byte probe starts at the space
      // and reports length 1, and without the comparison the digit would be cut off too.
      if (text.size() >= n && isJsSpace(text, text.size() - n, length) && length == n) {
        text.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return text;
}

bool allDigits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    if (v < 0 || v >= base) return false;
  }
  return true;
}

// Expects digits that passed allDigits for the same base. Long input loses precision in the double
// instead of wrapping round. "12D" in base 16 goes 1, 18, 301.
double integerOfBase(std::string_view digits, int base) {
  double value = 0;
  for (char c : digits) {
    int v = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) - 'a' + 10);
    value = value * base + v;
  }
  return value;
}

// Needed because strtod alone would also take "inf", hexadecimal or a number followed by other
// characters. Digits may stand on either side of the point: "5." and ".5" pass, "." and "1e" do
// not.
bool isDecimalLiteral(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++intDigits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == t.size();
}

// Nesting deeper than any peer sends would only serve to exhaust the stack when the value is
// later written out or compared (both recurse), so such text is refused up front.
constexpr int kMaxDepth = 64;

}  // namespace

// Scans the raw text, so the limit applies before a value is built: 64 open brackets pass, the
// 65th fails. Escapes are followed so that \" does not end a string. Balance is left to the
// parser.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}')
      --depth;
  }
  return true;
}

std::optional<Json> parseJson(std::string_view text) {
  if (!nestingWithinLimit(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dumpJson(const Json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The pointer refers into object and holds only while that value lives unchanged. A key whose
// value is JSON null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* path(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* at = &object;
  for (auto key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

std::optional<std::string> textAt(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

std::optional<double> numberAt(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  double v = value->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> integerAt(const Json* value) {
  if (!value) return std::nullopt;
  // is_number_integer is also true for unsigned values, so they are kept out here: one above the
  // int64 range would come out negative.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    auto v = value->get<std::int64_t>();
    if (v > static_cast<std::int64_t>(kMaxSafeInteger) ||
        v < -static_cast<std::int64_t>(kMaxSafeInteger))
      return std::nullopt;
    return v;
  }
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_float()) {
    double v = value->get<double>();
    // The range test must come before the cast, which is undefined for a double such as 1e300.
    // Fractions are cut towards zero, so -1.9 gives -1.
    if (!std::isfinite(v) || std::fabs(v) > kMaxSafeInteger) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(v));
  }
  return std::nullopt;
}

bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

bool isId(const Json& value) { return value.is_string() || value.is_number(); }

std::string jsText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    // Whole numbers below 1e21 are written without exponent or point, as in JavaScript. At most 21
    // digits and a sign go into the buffer, and the zero test keeps -0.0 from printing as "-0".
    if (v == std::trunc(v) && std::fabs(v) < 1e21) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.0f", v);
      return v == 0 ? "0" : buffer;
    }
    return dumpJson(value);
  }
  return dumpJson(value);
}

std::optional<double> jsNumber(std::string_view text) {
  std::string_view t = trimJsSpace(text);
  if (t.empty()) return 0.0;
  if (t == "Infinity" || t == "+Infinity") return HUGE_VAL;
  if (t == "-Infinity") return -HUGE_VAL;
  if (t.size() > 2 && t[0] == '0') {
    // A prefix counts only without a sign: "0x12D" gives 301, while "-0x10" goes on to the decimal
    // check and fails there.
    char kind = static_cast<char>(t[1] | 0x20);
    int base = kind == 'x' ? 16 : kind == 'o' ? 8 : kind == 'b' ? 2 : 0;
    if (base) {
      if (!allDigits(t.substr(2), base)) return std::nullopt;
      return integerOfBase(t.substr(2), base);
    }
  }
  if (!isDecimalLiteral(t)) return std::nullopt;
  std::string copy(t);
  return std::strtod(copy.c_str(), nullptr);
}

// Text is converted first, so " 301 " equals 301; null, arrays and objects equal no number.
bool looseEqualsNumber(const Json& value, double n) {
  if (value.is_number()) return value.get<double>() == n;
  if (value.is_boolean()) return (value.get<bool>() ? 1.0 : 0.0) == n;
  if (value.is_string()) {
    auto v = jsNumber(value.get_ref<const std::string&>());
    return v && *v == n;
  }
  return false;
}

}  // namespace velmo::js
