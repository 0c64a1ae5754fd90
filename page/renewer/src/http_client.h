// Blocking HTTP for the headless renewer: one request at a time, which is how the page talks to
// the operator too (strictly one after another).
#pragma once

#include <string>

#include "velmo/js/fetch.h"

namespace velmo::renewer {

struct HttpResult {
  bool answered = false;  // false: no answer at all (network, TLS, time-out)
  long status = 0;
  std::string body;
  std::string failure;  // why there was no answer
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResult send(const velmo::js::HttpRequest& request) = 0;
};

struct CurlOptions {
  long timeoutSeconds = 30;
  std::string caFile;  // extra CA for a test operator over HTTPS; empty: the system's
};

}  // namespace velmo::renewer
