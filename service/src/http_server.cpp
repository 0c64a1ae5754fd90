#include "velmo/service/http_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <sstream>

namespace velmo::service {
namespace {

// The library listens with a backlog of 5 (built into the shared library); under a burst of new
// connections the kernel then drops SYNs and clients wait a whole retransmission second.
// Listening again on the bound socket only raises the backlog.
class TunedServer : public httplib::Server {
 public:
  void widenBacklog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, 1024);
  }
};

bool readFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  out = std::move(content).str();
  return true;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(const Settings& settings, Actions& actions, const Site& site)
      : settings_(settings), actions_(actions), site_(site) {
    server_.set_tcp_nodelay(true);
    const int threads = settings.httpThreads;
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server_.set_keep_alive_max_count(10000);
    server_.set_keep_alive_timeout(5);
    server_.set_read_timeout(10);
    server_.set_write_timeout(10);
    server_.set_payload_max_length(settings.payloadLimit);

    // An exception is a fault of this program: it is logged, and the client learns nothing of it.
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                     std::exception_ptr error) {
      try {
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::cerr << "ERROR: request failed: " << e.what() << '\n';
      } catch (...) {
        std::cerr << "ERROR: request failed\n";
      }
      res.status = 500;
      res.set_content("", "text/plain; charset=utf-8");
    });
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain; charset=utf-8");
    });

    const std::string endpoint = escapeRegex(settings.endpointPath);
    auto endpointHandler = [this](const httplib::Request& req, httplib::Response& res) {
      allowOrigin(req, res);
      Answer answer = actions_.handle(req.method, req.body);
      res.status = 200;
      res.set_content(answer.body, answer.contentType.c_str());
    };
    server_.Post(endpoint, endpointHandler);
    server_.Put(endpoint, endpointHandler);
    server_.Patch(endpoint, endpointHandler);
    server_.Delete(endpoint, endpointHandler);
    server_.Get(endpoint, endpointHandler);
    server_.Options(endpoint, [this](const httplib::Request& req, httplib::Response& res) {
      if (allowOrigin(req, res)) {
        res.set_header("Access-Control-Allow-Methods", "POST");
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
      }
      res.status = 200;
      res.set_content("", "text/plain; charset=utf-8");
    });

    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serveFile(req, res);
    });
  }

  int bind(const std::string& address, int port) {
    int bound = -1;
    if (port == 0) {
      bound = server_.bind_to_any_port(address);
    } else if (server_.bind_to_port(address, port)) {
      bound = port;
    }
    if (bound >= 0) server_.widenBacklog();
    return bound;
  }
  bool run() { return server_.listen_after_bind(); }
  void stop() { server_.stop(); }
  bool running() const { return server_.is_running(); }

 private:
  static std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }

  bool allowOrigin(const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    if (origin.empty()) return false;
    for (const auto& allowed : settings_.corsOrigins) {
      if (allowed == origin) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        return true;
      }
    }
    return false;
  }

  void serveFile(const httplib::Request& req, httplib::Response& res) {
    std::optional<SiteFile> file = site_.resolve(req.path);
    std::string content;
    if (!file || !readFile(file->path, content)) {
      res.status = 404;
      res.set_content("", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", file->immutable ? "public, max-age=31536000, immutable"
                                                    : "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.status = 200;
    res.set_content(std::move(content), file->contentType.c_str());
  }

  const Settings& settings_;
  Actions& actions_;
  const Site& site_;
  TunedServer server_;
};

HttpServer::HttpServer(const Settings& settings, Actions& actions, const Site& site)
    : impl_(std::make_unique<Impl>(settings, actions, site)) {}
HttpServer::~HttpServer() = default;
int HttpServer::bind(const std::string& address, int port) { return impl_->bind(address, port); }
bool HttpServer::run() { return impl_->run(); }
void HttpServer::stop() { impl_->stop(); }
bool HttpServer::running() const { return impl_->running(); }

}  // namespace velmo::service
