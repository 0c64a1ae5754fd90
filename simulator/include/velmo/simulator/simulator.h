#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmo/simulator/context.h"
#include "velmo/simulator/settings.h"

namespace httplib {
class Server;
}

namespace velmo::simulator {

// The four listeners (operator API, forwarding proxy, programme search, web portal) over one
// shared context. Port 0 in the settings takes a free port, which tests read back.
class Simulator {
 public:
  // Binds every listener and starts serving; on failure returns null and says why.
  static std::unique_ptr<Simulator> start(Settings settings, std::string& error);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  void stop();

  int operatorPort() const { return ports_[0]; }
  int proxyPort() const { return ports_[1]; }
  int searchPort() const { return ports_[2]; }
  int portalPort() const { return ports_[3]; }
  std::string operatorBase() const { return context_->operatorBase; }
  std::string proxyBase() const;
  std::string searchBase() const;
  std::string portalBase() const { return context_->portalBase; }

  Context& context() { return *context_; }

 private:
  Simulator() = default;

  std::unique_ptr<Context> context_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  int ports_[4] = {0, 0, 0, 0};
  bool stopped_ = false;
};

}  // namespace velmo::simulator
