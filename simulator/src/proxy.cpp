// The guide forwarding proxy: GET /?url=<operator address>, performed against the operator with
// the caller's headers. Anything outside the configured operator base is refused, so the proxy
// cannot be used to reach another host.
#include <cctype>

#include "velmo/simulator/http_support.h"
#include "velmo/simulator/services.h"

namespace velmo::simulator {
namespace {

bool hopByHopOrLocal(const std::string& name) {
  std::string n;
  for (char ch : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return n == "host" || n == "connection" || n == "keep-alive" || n == "content-length" ||
         n == "transfer-encoding" || n == "te" || n == "upgrade" || n == "accept-encoding" ||
         n == "origin" || n == "referer" || n.rfind("proxy-", 0) == 0 ||
         n.rfind("access-control-", 0) == 0 || n == "remote_addr" || n == "remote_port" ||
         n == "local_addr" || n == "local_port";
}

bool hasControlOrSpace(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch <= 0x20 || ch == 0x7f || ch == '\\') return true;
  }
  return false;
}

void forward(Context& c, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_param("url")) {
    sendError(res, 400, "missing_url", "the url query parameter is required");
    return;
  }
  const std::string url = req.get_param_value("url");
  const std::string& base = c.operatorBase;
  // The address must be the operator base followed by a path: a bare prefix match would let
  // "http://127.0.0.1:74010/" or "http://127.0.0.1:7401@elsewhere/" through.
  if (url.size() <= base.size() || url.compare(0, base.size(), base) != 0 ||
      url[base.size()] != '/' || hasControlOrSpace(url)) {
    sendError(res, 403, "forbidden_url", "only addresses of the operator API are forwarded");
    return;
  }
  const std::string pathAndQuery = url.substr(base.size());

  httplib::Headers headers;
  for (const auto& [name, value] : req.headers) {
    if (!hopByHopOrLocal(name)) headers.emplace(name, value);
  }
  httplib::Client upstream(c.upstreamBase);
  if (c.settings.tls) upstream.set_ca_cert_path(c.settings.tlsCa.c_str());
  upstream.set_tcp_nodelay(true);
  upstream.set_connection_timeout(5);
  upstream.set_read_timeout(30);
  upstream.set_decompress(false);
  auto answer = upstream.Get(pathAndQuery.c_str(), headers);
  if (!answer) {
    sendError(res, 502, "bad_gateway",
              "the operator did not answer (" + httplib::to_string(answer.error()) + ")");
    return;
  }
  res.status = answer->status;
  const std::string type = answer->get_header_value("Content-Type");
  res.set_content(answer->body, type.empty() ? "application/octet-stream" : type.c_str());
}

}  // namespace

void registerForwardingProxy(httplib::Server& server, Context& context) {
  Context& c = context;
  server.Get("/",
             [&c](const httplib::Request& req, httplib::Response& res) { forward(c, req, res); });
}

}  // namespace velmo::simulator
