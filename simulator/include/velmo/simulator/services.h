#pragma once

#include <httplib.h>

#include "velmo/simulator/context.h"

namespace velmo::simulator {

// The routes of each outside service, registered on its own listener.
void registerOperatorApi(httplib::Server& server, Context& context);
void registerForwardingProxy(httplib::Server& server, Context& context);
void registerProgrammeSearch(httplib::Server& server, Context& context);
void registerPortal(httplib::Server& server, Context& context);

}  // namespace velmo::simulator
