#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "velmo/simulator/context.h"

namespace velmo::simulator {

using Json = nlohmann::ordered_json;

// The operator's answer envelope.
void sendJson(httplib::Response& res, int status, const Json& body);
void sendSuccess(httplib::Response& res, const Json& result);
// An error under `msg` (the operator's usual field).
void sendError(httplib::Response& res, int status, const std::string& code, const std::string& msg);

// What every listener gets: TCP_NODELAY, its own worker pool, bounded keep-alive and bodies,
// JSON answers for unknown routes and for exceptions, cross-origin headers on every answer,
// preflight answers, and the fault injection of the settings (`faults` only on services that
// stand for the outside world's servers). `name` prefixes the request log lines.
void configureServer(httplib::Server& server, Context& context, const std::string& name,
                     bool faults);

}  // namespace velmo::simulator
