/*
 * Converts between the bridge's JSON, raw HTTP header lines and the forwarding structs, and keeps
 * no state between calls. parseForwardRequest takes the page's JSON through type and syntax
 * checks, and the first failure becomes a French text in place of the request. parseStatusLine and
 * parseHeaderLine take apart lines of an answer, while headToJson builds what the page receives
 * and passes each header through isHeaderForPage. headersAcrossOrigins cuts a header list down for
 * a redirection to another site. Names are lower-cased before they are looked up, so the tables
 * here must hold lower-case entries.
 */
#include "services/forwarding_model.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velmo::host {

using nlohmann::json;

namespace {

// Setting bit 0x20 folds A-Z onto a-z ('A', 0x41, becomes 'a', 0x61), so one range test covers
// both cases. Bytes of 0x80 and above stay above 'z' and fail.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts 1 to 256 characters. The method and header names both pass through here, so a space,
// colon or line break in either is refused.
bool isToken(std::string_view text) {
  return !text.empty() && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// CR or LF would end the header line and let the rest pass for another header; NUL would cut the
// value short wherever it is handled as a C string. An empty value passes.
bool isHeaderValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Folds ASCII letters only, so the result does not depend on the locale and UTF-8 bytes are left
// alone.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Headers a browser never lets a page set: the host's client owns framing, connection, cookies
// and the target host.
bool isForbiddenHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kForbidden = {"accept-charset",
                                                                  "accept-encoding",
                                                                  "access-control-request-headers",
                                                                  "access-control-request-method",
                                                                  "connection",
                                                                  "content-length",
                                                                  "cookie",
                                                                  "cookie2",
                                                                  "date",
                                                                  "dnt",
                                                                  "expect",
                                                                  "host",
                                                                  "keep-alive",
                                                                  "origin",
                                                                  "referer",
                                                                  "te",
                                                                  "trailer",
                                                                  "transfer-encoding",
                                                                  "upgrade"};
  const std::string lower = lowerCase(name);
  // The prefixes cover whole families the table does not list, such as Sec-Fetch-Mode.
  return std::find(kForbidden.begin(), kForbidden.end(), lower) != kForbidden.end() ||
         lower.starts_with("proxy-") || lower.starts_with("sec-");
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::variant<ForwardRequest, std::string> parseForwardRequest(const json& params) {
  if (!params.is_object()) return std::string("requête illisible (objet attendu)");
  ForwardRequest request;
  const auto method = params.find("method");
  if (method == params.end() || method->is_null()) {
    request.method = "GET";
  } else if (!method->is_string() || !isToken(method->get_ref<const std::string&>())) {
    return std::string("méthode HTTP invalide");
  } else {
    request.method = method->get<std::string>();
    // HTTP methods are case-sensitive, so "patch" must become "PATCH" before it is sent.
    for (char& c : request.method) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  const auto url = params.find("url");
  if (url == params.end() || !url->is_string()) return std::string("adresse manquante");
  // Only the type is checked here; ForwardingService::forward puts the address to the allow-list.
  request.url = url->get<std::string>();

  if (const auto headers = params.find("headers"); headers != params.end() && !headers->is_null()) {
    if (!headers->is_array()) return std::string("en-têtes illisibles (liste attendue)");
    // With names of at most 256 bytes and values of at most 65536, this limit bounds the header
    // list at 16,842,752 bytes of text.
    if (headers->size() > 256) return std::string("trop d'en-têtes");
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::string("en-tête illisible (paire de textes attendue)");
      }
      const auto& name = pair[0].get_ref<const std::string&>();
      const auto& value = pair[1].get_ref<const std::string&>();
      if (!isToken(name)) return std::string("nom d'en-tête invalide");
      if (!isHeaderValue(value) || value.size() > 64 * 1024) {
        return std::string("valeur d'en-tête invalide");
      }
      // A forbidden name is dropped without an error, but only after the syntax checks, so a
      // malformed one still fails the whole request. Repeated names are kept, in order.
      if (!isForbiddenHeader(name)) request.headers.emplace_back(name, value);
    }
  }
  if (const auto body = params.find("body"); body != params.end() && !body->is_null()) {
    if (!body->is_string()) return std::string("corps de requête illisible (texte attendu)");
    // An empty text leaves the body unset, just like null or an absent member.
    if (!body->get_ref<const std::string&>().empty()) request.body = body->get<std::string>();
  }
  return request;
}

// headToJson's hasBody and ForwardingService::onHead both rely on this list, so the page is told
// there is no body in the same cases where the queue is closed.
bool statusHasNoBody(int status) {
  return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

std::optional<StatusLine> parseStatusLine(std::string_view line) {
  line = trim(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t space = line.find(' ');
  // Room for three digits after the space: "HTTP/2 200" has its space at 6 and a length of 10,
  // which is just enough.
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  StatusLine parsed;
  const auto code = line.substr(space + 1, 3);
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), parsed.status);
  // from_chars stops at the first non-digit, so "20x" ends short of three characters. A minus sign
  // does parse, but the value then falls below 100.
  if (error != std::errc() || end != code.data() + 3 || parsed.status < 100 ||
      parsed.status > 999) {
    return std::nullopt;
  }
  if (line.size() > space + 4) {
    // A fourth digit, as in "HTTP/1.1 2000", is refused here rather than read as 200.
    if (line[space + 4] != ' ') return std::nullopt;
    parsed.reason = std::string(trim(line.substr(space + 5)));
  }
  return parsed;
}

std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line) {
  // Splitting at the first colon keeps later ones, as in a time, inside the value. A name starting
  // with a colon gives nothing, and since the name is not trimmed, a space before the colon fails
  // isToken.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return std::nullopt;
  return std::pair{std::string(name), std::string(trim(line.substr(colon + 1)))};
}

// Lists what may pass rather than what may not, so an unforeseen name, such as a custom token
// header, is dropped by default.
HeaderList headersAcrossOrigins(const HeaderList& headers) {
  static constexpr std::array<std::string_view, 4> kDescriptive = {
      "accept", "accept-language", "content-language", "content-type"};
  HeaderList kept;
  for (const auto& header : headers) {
    const std::string lower = lowerCase(header.first);
    if (std::find(kDescriptive.begin(), kDescriptive.end(), lower) != kDescriptive.end()) {
      kept.push_back(header);
    }
  }
  return kept;
}

bool isHeaderForPage(std::string_view name, std::string_view value) {
  const std::string lower = lowerCase(name);
  if (lower == "set-cookie" || lower == "set-cookie2") return false;
  // Walks character by character: "é" (C3 A9) passes and its second byte is skipped, "€" (E2 82
  // AC) fails on its first byte, and a lone C3 at the end fails for want of a second.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      continue;
    }
    // Two-byte UTF-8 sequences C2 80 … C3 BF are exactly U+0080 … U+00FF.
    if ((c != 0xc2 && c != 0xc3) || i + 1 >= value.size()) return false;
    const auto next = static_cast<unsigned char>(value[i + 1]);
    if ((next & 0xc0) != 0x80) return false;
    ++i;
  }
  return true;
}

json headToJson(std::uint64_t request, const ForwardHead& head) {
  json headers = json::array();
  for (const auto& [name, value] : head.headers) {
    if (isHeaderForPage(name, value)) headers.push_back(json::array({name, value}));
  }
  return json{{"request", request},
              {"status", head.status},
              {"statusText", head.statusText},
              {"url", head.url},
              {"headers", std::move(headers)},
              {"hasBody", !statusHasNoBody(head.status)}};
}

}  // namespace velmo::host
