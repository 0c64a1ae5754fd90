#include "velmo/service/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "velmo/service/wire.h"

namespace velmo::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Sockets are served by an event loop: a connection that sends nothing, or one byte now and
// then, holds no thread, and must finish its request line and headers within a deadline.
// The actions block (database, error store), so they run on a separate pool of workers.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kMaxHeaderFields = 100;
constexpr std::chrono::seconds kBodyTime{30};
constexpr std::chrono::seconds kWriteTime{30};

bool readFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  out = std::move(content).str();
  return true;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain(http::status status, unsigned version, std::string body = {},
               std::string_view type = "text/plain; charset=utf-8") {
  Response res{status, version};
  res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  res.body() = std::move(body);
  return res;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(const Settings& settings, Actions& actions, const Site& site)
      : settings_(settings),
        actions_(actions),
        site_(site),
        acceptor_(io_),
        workers_(static_cast<std::size_t>(settings.httpThreads)) {}

  ~Impl() {
    stop();
    workers_.join();
  }

  int bind(const std::string& address, int port) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return -1;
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(1024, ec);
    if (ec) {
      acceptor_.close(ec);
      return -1;
    }
    return acceptor_.local_endpoint().port();
  }

  bool run() {
    if (!acceptor_.is_open()) return false;
    accept();
    running_ = true;
    // Two loops keep the site answering while one thread writes a large file.
    std::thread second([this] { loop(); });
    loop();
    second.join();
    running_ = false;
    return true;
  }

  void stop() {
    asio::post(io_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    io_.stop();
  }

  bool running() const { return running_; }

  class Session;

 private:
  void loop() {
    while (!io_.stopped()) {
      try {
        io_.run();
      } catch (const std::exception& e) {
        std::cerr << "ERROR: connection handling failed: " << e.what() << '\n';
      }
    }
  }

  void accept();

  std::string clientOf(const Request& req, const tcp::endpoint& peer) const {
    const auto address = peer.address();
    if (!settings_.clientAddressHeader.empty() && address.is_loopback()) {
      auto it = req.find(settings_.clientAddressHeader);
      if (it != req.end() && !it->value().empty()) {
        std::string value(it->value());
        // A proxy appends the address it saw last.
        const auto comma = value.rfind(',');
        if (comma != std::string::npos) value = value.substr(comma + 1);
        const auto first = value.find_first_not_of(' ');
        return first == std::string::npos ? std::string() : value.substr(first);
      }
    }
    return address.to_string();
  }

  bool allowOrigin(const Request& req, Response& res) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return false;
    const std::string origin(it->value());
    for (const auto& allowed : settings_.corsOrigins) {
      if (allowed == origin) {
        res.set(http::field::access_control_allow_origin, origin);
        res.set(http::field::vary, "Origin");
        return true;
      }
    }
    return false;
  }

  // Runs on a worker: may block on the database or the error store.
  Response answer(const Request& req, const std::string& client) const {
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const unsigned version = req.version();
    if (path == settings_.endpointPath) {
      if (req.method() == http::verb::options) {
        Response res = plain(http::status::ok, version);
        if (allowOrigin(req, res)) {
          res.set(http::field::access_control_allow_methods, "POST");
          res.set(http::field::access_control_allow_headers, "Content-Type");
          res.set(http::field::access_control_max_age, "600");
        }
        return res;
      }
      Answer answer =
          actions_.handle(std::string_view(req.method_string().data(), req.method_string().size()),
                          req.body(), client);
      Response res = plain(http::status::ok, version, std::move(answer.body), answer.contentType);
      allowOrigin(req, res);
      return res;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return plain(http::status::not_found, version);
    }
    std::optional<SiteFile> file = site_.resolve(percentDecode(path));
    std::string content;
    if (!file || !readFile(file->path, content)) return plain(http::status::not_found, version);
    Response res = plain(http::status::ok, version, std::move(content), file->contentType);
    res.set(http::field::cache_control,
            file->immutable ? "public, max-age=31536000, immutable" : "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    return res;
  }

  const Settings& settings_;
  Actions& actions_;
  const Site& site_;
  // Sessions count themselves here until their last handler is gone, which may be while the
  // event loop below is destroyed: it is declared first so it outlives the loop.
  std::atomic<int> connections_{0};
  std::atomic<bool> running_{false};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::thread_pool workers_;
};

class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    ++server_.connections_;
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
  }
  ~Session() { --server_.connections_; }

  void start() { readHeader(); }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(server_.settings_.payloadLimit);
    stream_.expires_after(std::chrono::seconds(server_.settings_.headerSeconds));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (ec) return close();  // time-out, closed, or not HTTP: nothing worth answering
    const auto& header = parser_->get();
    if (static_cast<std::size_t>(std::distance(header.begin(), header.end())) > kMaxHeaderFields) {
      return refuse(http::status::request_header_fields_too_large);
    }
    if (parser_->content_length() && *parser_->content_length() > server_.settings_.payloadLimit) {
      return refuse(http::status::payload_too_large);
    }
    auto expect = header.find(http::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        header.version());
      stream_.expires_after(kWriteTime);
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](beast::error_code error, std::size_t) {
                          if (error) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(kBodyTime);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (ec) return close();
    stream_.expires_never();
    auto request = std::make_shared<Request>(parser_->release());
    const std::string client = server_.clientOf(*request, peer_);
    asio::post(server_.workers_, [self = shared_from_this(), request, client] {
      Response res;
      try {
        res = self->server_.answer(*request, client);
      } catch (const std::exception& e) {
        std::cerr << "ERROR: request failed: " << e.what() << '\n';
        res = plain(http::status::internal_server_error, request->version());
      } catch (...) {
        std::cerr << "ERROR: request failed\n";
        res = plain(http::status::internal_server_error, request->version());
      }
      const bool keepAlive = request->keep_alive();
      const bool head = request->method() == http::verb::head;
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res), keepAlive, head]() mutable {
                   self->write(std::move(res), keepAlive, head);
                 });
    });
  }

  void write(Response res, bool keepAlive, bool head) {
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (head) res.body().clear();
    auto shared = std::make_shared<Response>(std::move(res));
    if (head) shared->content_length(shared->body().size());
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec || shared->need_eof()) return self->close();
                        self->readHeader();
                      });
  }

  void refuse(http::status status) {
    auto res = std::make_shared<Response>(plain(status, 11));
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_after(kWriteTime);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  tcp::endpoint peer_;
};

void HttpServer::Impl::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      if (connections_.load() >= settings_.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(*this, std::move(socket))->start();
      }
    }
    accept();
  });
}

HttpServer::HttpServer(const Settings& settings, Actions& actions, const Site& site)
    : impl_(std::make_unique<Impl>(settings, actions, site)) {}
HttpServer::~HttpServer() = default;
int HttpServer::bind(const std::string& address, int port) { return impl_->bind(address, port); }
bool HttpServer::run() { return impl_->run(); }
void HttpServer::stop() { impl_->stop(); }
bool HttpServer::running() const { return impl_->running(); }

}  // namespace velmo::service
