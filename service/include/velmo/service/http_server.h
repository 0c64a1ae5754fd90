// The HTTP front: the endpoint's POST goes to Actions, every GET elsewhere to the Site.
#pragma once

#include <memory>
#include <string>

#include "velmo/service/actions.h"
#include "velmo/service/settings.h"
#include "velmo/service/site.h"

namespace velmo::service {

class HttpServer {
 public:
  HttpServer(const Settings& settings, Actions& actions, const Site& site);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; port 0 picks a free one. The bound port, or -1.
  int bind(const std::string& address, int port);
  // Serves until stop(); false when it could not run.
  bool run();
  void stop();
  // True once run() accepts connections.
  bool running() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::service
