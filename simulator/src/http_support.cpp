/*
 * Gives the simulator's HTTP servers their common behaviour: JSON envelopes for success and
 * failure, limits, cross-origin headers, injected faults and a request log. A request first meets
 * the pre-routing handler, which answers OPTIONS itself and may delay, fail or cut short a request
 * under the fault path before a route sees it. Answers of status 400 and above that have no body
 * then get a JSON error. The cross-origin headers are added last, so injected failures carry them
 * too. The handlers keep a reference to the Context, which must outlive the server.
 */
#include "velmo/simulator/http_support.h"

#include <cstdio>
#include <exception>

namespace velmo::simulator {
namespace {

constexpr std::size_t kPayloadMax = 64 * 1024;
constexpr const char* kAllowedHeaders =
    "Authorization, Content-Type, X-OQEE-Profile, X-OQEE-Platform, X-OQEE-Customization, "
    "X-Fbx-Rights-Token";

// A "*" in the settings wins over a listed origin. Otherwise the origin is echoed only on an exact
// match, with Vary so that a cache does not reuse the answer for another origin.
void addCors(const Context& context, const httplib::Request& req, httplib::Response& res) {
  const auto& origins = context.settings.corsOrigins;
  const std::string origin = req.get_header_value("Origin");
  bool any = false;
  bool listed = false;
  for (const auto& o : origins) {
    any = any || o == "*";
    listed = listed || (!origin.empty() && o == origin);
  }
  if (any) {
    res.set_header("Access-Control-Allow-Origin", "*");
  } else if (listed) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
}

// compare clamps to the length of s, so a shorter s simply fails to match; an empty prefix matches
// every string.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default would throw out of dump.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

void sendSuccess(httplib::Response& res, const Json& result) {
  Json body;
  body["success"] = true;
  body["result"] = result;
  sendJson(res, 200, body);
}

void sendError(httplib::Response& res, int status, const std::string& code,
               const std::string& msg) {
  Json body;
  body["success"] = false;
  body["error"] = {{"code", code}, {"msg", msg}};
  sendJson(res, status, body);
}

void configureServer(httplib::Server& server, Context& context, const std::string& name,
                     bool faults) {
  const int threads = context.settings.threads;
  // threads is copied because httplib calls this factory later, when the server starts to listen,
  // and then owns the pool.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(10);
  server.set_write_timeout(10);
  server.set_payload_max_length(kPayloadMax);

  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendError(res, 500, "internal_error", "internal error");
      });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Only fill answers that have no body of their own (unknown routes, refused sizes).
        if (!res.body.empty() || res.content_length_ > 0) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        const int status = res.status;
        sendError(res, status,
                  status == 404   ? "not_found"
                  : status == 413 ? "payload_too_large"
                                  : "bad_request",
                  status == 404 ? "no such route" : "request refused");
        return httplib::Server::HandlerResponse::Handled;
      }));

  server.set_pre_routing_handler([&context, faults](const httplib::Request& req,
                                                    httplib::Response& res) {
    // Preflights are answered ahead of the fault checks, so they are never delayed or failed on
    // purpose.
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", kAllowedHeaders);
      res.set_header("Access-Control-Max-Age", "600");
      if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
        res.set_header("Access-Control-Allow-Private-Network", "true");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    const Settings& s = context.settings;
    if (!faults || !startsWith(req.path, s.faultPath)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // An empty hangPath would match every path, so here it means that nothing hangs. A path must
    // also be under faultPath to get this far.
    if (!s.hangPath.empty() && startsWith(req.path, s.hangPath)) {
      // Never answers; released only when the simulator stops.
      while (!context.waitForStop(1000)) {
      }
      res.status = 503;
      res.set_content_provider(1, "text/plain",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return httplib::Server::HandlerResponse::Handled;
    }
    if (s.latencyMs > 0 && context.waitForStop(s.latencyMs)) {
      sendError(res, 503, "stopping", "the simulator is stopping");
      return httplib::Server::HandlerResponse::Handled;
    }
    // One draw picks at most one fault by stacking the rates: with errorRate 0.1, notJsonRate 0.05
    // and dropRate 0.05, a draw of 0.12 gives the HTML 502, 0.17 the cut connection, and 0.3 goes
    // on to the route.
    const double draw = context.nextDraw();
    if (draw < s.errorRate) {
      sendError(res, 500, "internal_error", "simulated failure");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (draw < s.errorRate + s.notJsonRate) {
      res.status = 502;
      res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (draw < s.errorRate + s.notJsonRate + s.dropRate) {
      // The head goes out announcing a body that never follows: the connection is cut.
      res.status = 200;
      res.set_content_provider(512, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_post_routing_handler([&context](const httplib::Request& req, httplib::Response& res) {
    addCors(context, req, res);
  });

  if (context.settings.logRequests) {
    server.set_logger([name](const httplib::Request& req, const httplib::Response& res) {
      // Paths only: headers (tokens) and bodies stay out of the log.
      std::fprintf(stderr, "[%s] %s %s %d\n", name.c_str(), req.method.c_str(), req.path.c_str(),
                   res.status);
    });
  }
}

}  // namespace velmo::simulator
