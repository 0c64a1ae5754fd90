/*
 * Runs four HTTP or HTTPS servers on one shared Context: operator, proxy, search and portal, whose
 * index 0 to 3 in that order ties ports_ to servers_. start() binds the sockets first, because the
 * base addresses need the ports really obtained, then registers the routes and gives each server a
 * listening thread. A certificate or bind that fails fills error and returns null. stop() does its
 * work once, ending the loops and joining the threads, and the destructor calls it.
 */
#include "velmo/simulator/simulator.h"

#include <httplib.h>

#include "velmo/simulator/http_support.h"
#include "velmo/simulator/services.h"

namespace velmo::simulator {

std::unique_ptr<Simulator> Simulator::start(Settings settings, std::string& error) {
  std::unique_ptr<Simulator> sim(new Simulator());
  sim->context_ = std::make_unique<Context>(std::move(settings));
  Context& c = *sim->context_;
  const Settings& s = c.settings;

  const int wanted[4] = {s.operatorPort, s.proxyPort, s.searchPort, s.portalPort};
  const char* names[4] = {"operator", "proxy", "search", "portal"};
  for (int i = 0; i < 4; ++i) {
    std::unique_ptr<httplib::Server> server;
    if (s.tls) {
      auto tls = std::make_unique<httplib::SSLServer>(s.tlsCert.c_str(), s.tlsKey.c_str());
      if (!tls->is_valid()) {
        error = "cannot load the TLS certificate " + s.tlsCert + " or its key " + s.tlsKey;
        return nullptr;
      }
      server = std::move(tls);
    } else {
      server = std::make_unique<httplib::Server>();
    }
    // Before binding: the socket options (TCP_NODELAY among them) are applied when the
    // listening socket is made, and accepted sockets inherit them.
    configureServer(*server, c, names[i], i < 3);
    // Port 0 lets the system choose a free one; otherwise a failed bind becomes -1, so both cases
    // meet in the check below.
    const int port = wanted[i] == 0 ? server->bind_to_any_port(s.host)
                                    : (server->bind_to_port(s.host, wanted[i]) ? wanted[i] : -1);
    if (port <= 0) {
      error = std::string("cannot listen on ") + s.host + " port " + std::to_string(wanted[i]) +
              " (" + names[i] + ")";
      return nullptr;
    }
    sim->ports_[i] = port;
    sim->servers_.push_back(std::move(server));
  }

  c.operatorBase = s.effectiveOperatorBase(sim->ports_[0]);
  c.portalBase = s.baseFor(sim->ports_[3]);
  std::string bindHost = s.host == "0.0.0.0" ? "127.0.0.1" : s.host == "::" ? "::1" : s.host;
  if (bindHost.find(':') != std::string::npos) bindHost = "[" + bindHost + "]";
  c.upstreamBase = s.scheme() + "://" + bindHost + ":" + std::to_string(sim->ports_[0]);
  if (s.sampleRecords) {
    for (const auto& p : c.profiles) c.store.addSamples(p.id, c.clock.now());
  }

  registerOperatorApi(*sim->servers_[0], c);
  registerForwardingProxy(*sim->servers_[1], c);
  registerProgrammeSearch(*sim->servers_[2], c);
  registerPortal(*sim->servers_[3], c);
  for (auto& server : sim->servers_) {
    // A plain pointer is enough: servers_ owns the server until after stop() has joined this
    // thread.
    httplib::Server* raw = server.get();
    sim->threads_.emplace_back([raw] { raw->listen_after_bind(); });
  }
  // stop() is only heard by a listener whose loop has begun, so wait for every loop.
  for (auto& server : sim->servers_) {
    while (!server->is_running()) std::this_thread::yield();
  }
  return sim;
}

std::string Simulator::proxyBase() const { return context_->settings.baseFor(ports_[1]); }
std::string Simulator::searchBase() const { return context_->settings.baseFor(ports_[2]); }

void Simulator::stop() {
  if (stopped_) return;
  stopped_ = true;
  context_->beginStop();
  for (auto& server : servers_) server->stop();
  for (auto& t : threads_) t.join();
}

Simulator::~Simulator() { stop(); }

}  // namespace velmo::simulator
