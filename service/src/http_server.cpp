#include "velmo/service/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <iostream>
#include <thread>
#include <variant>
#include <vector>

#include "velmo/service/client_address.h"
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

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

// Waits before accepting again when the process is out of descriptors: accepting at once would
// fail at once, and the loop would spin.
constexpr std::chrono::milliseconds kAcceptBackOff{100};

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The origin (scheme://host[:port]) of an address, lower case; empty when it has none.
std::string originOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto end = url.find_first_of("/?#", scheme + 3);
  return lowerAscii(url.substr(0, end));
}

// Only a body framed by chunked alone is read: any other coding (gzip, or chunked under
// another) is one this server does not undo, and a framing it could read otherwise than a
// proxy in front of it does.
bool acceptableTransferEncoding(std::string_view value) {
  std::string codings = lowerAscii(value);
  std::erase_if(codings, [](char c) { return c == ' ' || c == '\t'; });
  return codings == "chunked";
}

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
        proxies_(parseNetworks(settings.trustedProxies).networks),
        acceptor_(io_),
        acceptPause_(io_),
        workers_(static_cast<std::size_t>(settings.httpThreads)) {
    if (auto own = originOf(settings.site.siteUrl); !own.empty()) origins_.push_back(own);
    for (const auto& origin : settings.corsOrigins) origins_.push_back(lowerAscii(origin));
  }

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
      acceptPause_.cancel();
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
    std::string_view forwarded;
    if (!settings_.clientAddressHeader.empty()) {
      auto it = req.find(settings_.clientAddressHeader);
      if (it != req.end()) forwarded = std::string_view(it->value().data(), it->value().size());
    }
    return clientAddress(peer.address().to_string(), forwarded, proxies_);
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

  // A POST that names another site's page is a page of that site making its visitor post
  // (a form, a fetch): refused. Only the configured origins pass: the Host header is the
  // client's to write, so naming it proves nothing. Requests without Origin (the desktop host's
  // forwarding, tools) pass.
  bool foreignOrigin(const Request& req) const {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return false;
    const std::string origin = lowerAscii(std::string_view(it->value().data(), it->value().size()));
    return std::find(origins_.begin(), origins_.end(), origin) == origins_.end();
  }

  bool isEndpoint(const Request& req) const {
    const std::string_view target(req.target().data(), req.target().size());
    return target.substr(0, target.find('?')) == settings_.endpointPath;
  }

  // Runs on a worker: may block on the database or the error store.
  Response answerEndpoint(const Request& req, const std::string& client) const {
    const unsigned version = req.version();
    if (req.method() == http::verb::options) {
      Response res = plain(http::status::ok, version);
      if (allowOrigin(req, res)) {
        res.set(http::field::access_control_allow_methods, "POST");
        res.set(http::field::access_control_allow_headers, "Content-Type");
        res.set(http::field::access_control_max_age, "600");
      }
      return res;
    }
    if (req.method() == http::verb::post && foreignOrigin(req)) {
      return plain(http::status::forbidden, version);
    }
    Answer answer =
        actions_.handle(std::string_view(req.method_string().data(), req.method_string().size()),
                        req.body(), client);
    Response res = plain(http::status::ok, version, std::move(answer.body), answer.contentType);
    allowOrigin(req, res);
    return res;
  }

  // Runs on the event loop: opening a file does not block for long, and its content is sent
  // piece by piece as the client takes it, never read whole into memory.
  std::variant<Response, FileResponse> answerSite(const Request& req) const {
    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    const unsigned version = req.version();
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return plain(http::status::not_found, version);
    }
    std::optional<SiteFile> file = site_.resolve(percentDecode(path));
    if (!file) return plain(http::status::not_found, version);
    beast::error_code ec;
    http::file_body::value_type body;
    body.open(file->path.c_str(), beast::file_mode::scan, ec);
    if (ec) return plain(http::status::not_found, version);
    FileResponse res{http::status::ok, version};
    res.body() = std::move(body);
    res.set(http::field::content_type, file->contentType);
    res.set(http::field::cache_control,
            file->immutable ? "public, max-age=31536000, immutable" : "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    if (!file->contentPolicy.empty()) res.set("Content-Security-Policy", file->contentPolicy);
    return res;
  }

  const Settings& settings_;
  Actions& actions_;
  const Site& site_;
  std::vector<Network> proxies_;
  std::vector<std::string> origins_;
  // Endpoint requests handed to the workers and not yet begun.
  std::atomic<int> waitingActions_{0};
  // Sessions count themselves here until their last handler is gone, which may be while the
  // event loop below is destroyed: it is declared first so it outlives the loop.
  std::atomic<int> connections_{0};
  std::atomic<bool> running_{false};
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer acceptPause_;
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
    auto coding = header.find(http::field::transfer_encoding);
    if (coding != header.end() && !acceptableTransferEncoding(std::string_view(
                                      coding->value().data(), coding->value().size()))) {
      return refuse(http::status::bad_request);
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
    const bool keepAlive = request->keep_alive();
    const bool head = request->method() == http::verb::head;
    if (!server_.isEndpoint(*request)) {
      std::visit([&](auto&& res) { write(std::move(res), keepAlive, head); },
                 server_.answerSite(*request));
      return;
    }
    // A slow database must not pile up requests without end: past the bound the client is
    // told to come back, at once, and the site keeps answering from the event loop.
    if (server_.waitingActions_.fetch_add(1) >= server_.settings_.actionQueue) {
      --server_.waitingActions_;
      Response busy = plain(http::status::service_unavailable, request->version());
      busy.set(http::field::retry_after, "5");
      write(std::move(busy), keepAlive, false);
      return;
    }
    const std::string client = server_.clientOf(*request, peer_);
    asio::post(server_.workers_, [self = shared_from_this(), request, client, keepAlive, head] {
      --self->server_.waitingActions_;
      // The client (or the proxy) gave up while the request waited: its action is not run,
      // since nobody would read the answer and a retry may already be on its way.
      if (self->peerGone()) {
        asio::post(self->stream_.get_executor(), [self] { self->close(); });
        return;
      }
      Response res;
      try {
        res = self->server_.answerEndpoint(*request, client);
      } catch (const std::exception& e) {
        std::cerr << "ERROR: request failed: " << e.what() << '\n';
        res = plain(http::status::internal_server_error, request->version());
      } catch (...) {
        std::cerr << "ERROR: request failed\n";
        res = plain(http::status::internal_server_error, request->version());
      }
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res), keepAlive, head]() mutable {
                   self->write(std::move(res), keepAlive, head);
                 });
    });
  }

  // Whether the peer has closed its side. Nothing reads the socket while its request is with a
  // worker, so a look at it from the worker is safe; bytes already there (a pipelined request)
  // mean the client is still around.
  bool peerGone() {
    char byte = 0;
    const ssize_t got = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void write(FileResponse res, bool keepAlive, bool head) {
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (head) {
      const auto size = res.body().size();
      auto headers = std::make_shared<http::response<http::empty_body>>(res.base());
      headers->content_length(size);
      stream_.expires_after(kWriteTime);
      http::async_write(stream_, *headers,
                        [self = shared_from_this(), headers](beast::error_code ec, std::size_t) {
                          if (ec || headers->need_eof()) return self->close();
                          self->readHeader();
                        });
      return;
    }
    auto shared = std::make_shared<FileResponse>(std::move(res));
    stream_.expires_after(kWriteTime);
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec || shared->need_eof()) return self->close();
                        self->readHeader();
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
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // The pending connection stays in the backlog; open connections closing will make room.
      acceptPause_.expires_after(kAcceptBackOff);
      acceptPause_.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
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
