#pragma once

#include <memory>

#include "http_client.h"

namespace velmo::renewer {

// libcurl behind HttpClient. The answer body is capped (kMaxBody) so a peer cannot fill memory.
class CurlHttp final : public HttpClient {
 public:
  static std::unique_ptr<CurlHttp> create(const CurlOptions& options, std::string& error);
  ~CurlHttp() override;
  HttpResult send(const velmo::js::HttpRequest& request) override;

  static constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

 private:
  explicit CurlHttp(void* handle, CurlOptions options)
      : handle_(handle), options_(std::move(options)) {}
  void* handle_;  // CURL*, reused so connections are kept alive between requests
  CurlOptions options_;
};

}  // namespace velmo::renewer
