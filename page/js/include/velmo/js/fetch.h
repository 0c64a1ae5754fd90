// The shape of one outgoing HTTP request, shared by the TV service client (which builds them)
// and the core's ports (which send them).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::js {

struct HttpHeader {
  HttpHeader() = default;
  HttpHeader(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Headers are in sending order; a request without a body has `body` unset, which is not the
// same as an empty text body. Constructors (not aggregates) so that a temporary request can sit
// inside a co_await expression without tripping g++ 12's coroutine temporaries fault.
struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string m, std::string u, std::vector<HttpHeader> h = {},
              std::optional<std::string> b = std::nullopt)
      : method(std::move(m)), url(std::move(u)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;               // "GET", "POST", "DELETE"
  std::string url;                  // absolute address
  std::vector<HttpHeader> headers;  // names written as the page writes them, in sending order
  std::optional<std::string> body;  // a body without a Content-Type header goes as plain text
  bool operator==(const HttpRequest&) const = default;
};

}  // namespace velmo::js
