#pragma once
// What crosses the bridge for one forwarded request: the page's request (checked before anything
// is sent) and the head of the answer. The body travels separately, as a stream.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmo::host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ForwardRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

/// Reads {method, url, headers: [[name, value]…], body: text | null}. A malformed request
/// (wrong types, a header that would split the request, a method that is not a token) gives
/// the reason instead. Headers the page may not set (as in a browser) are dropped.
std::variant<ForwardRequest, std::string> parseForwardRequest(const nlohmann::json& params);

struct ForwardHead {
  int status = 0;
  std::string statusText;
  std::string url;  // after redirections
  HeaderList headers;
};

/// Statuses whose answers never carry a body.
bool statusHasNoBody(int status);

struct StatusLine {
  int status = 0;
  std::string reason;
};
/// "HTTP/1.1 204 No Content" → {204, "No Content"}; "HTTP/2 200" → {200, ""}.
std::optional<StatusLine> parseStatusLine(std::string_view line);

/// One "Name: value" header line, trimmed; nothing for a line that is not one.
std::optional<std::pair<std::string, std::string>> parseHeaderLine(std::string_view line);

/// The page's headers that may follow a redirection to another site: only those that describe
/// the request (Accept, Accept-Language, Content-Language, Content-Type), never credentials or
/// the page's own tokens.
HeaderList headersAcrossOrigins(const HeaderList& headers);

/// Whether page script may see an answer header: not Set-Cookie (the host keeps cookies), and
/// only values a browser's Headers object accepts (UTF-8 text of Latin-1 characters, no control
/// character but tab).
bool isHeaderForPage(std::string_view name, std::string_view value);

/// The head as the page receives it; headers the page may not see are left out.
nlohmann::json headToJson(std::uint64_t request, const ForwardHead& head);

}  // namespace velmo::host
