// The forwarder against a real HTTPS server on loopback, with a CA made for the test run.
#include "services/forwarder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

namespace velmo::host {
namespace {

std::string tlsFile(const char* name) {
  const char* dir = std::getenv("VELMO_HOST_TEST_TLS_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

class Loopback {
 public:
  Loopback() : server_(tlsFile("server.crt").c_str(), tlsFile("server.key").c_str()) {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Velmo", "yes");
      res.set_content("bonjour", "text/plain");
    });
    server_.Get("/empty",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get("/to-hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello", 302);
    });
    server_.Get("/to-elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://127.0.0.1:9/steal", 302);
    });
    server_.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/method", 303);
    });
    server_.Get("/method", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    server_.Post("/method", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body + " " + req.get_header_value("Content-Type"),
                      "text/plain");
    });
    server_.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc123; Path=/; Max-Age=3600; Secure; HttpOnly");
      res.set_content("set", "text/plain");
    });
    server_.Get("/cookie", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    // The head goes out, then the body waits until the test has seen the head.
    server_.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) release_.get_future().wait();
                                         if (offset >= 6) {
                                           sink.done();
                                           return true;
                                         }
                                         sink.write("later!", 6);
                                         return true;
                                       });
    });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(10 * 1024 * 1024, 'x'), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Loopback() {
    server_.stop();
    thread_.join();
  }
  std::string origin(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  void releaseHeldBody() { release_.set_value(); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::promise<void> release_;
};

struct Outcome {
  std::optional<ForwardHead> head;
  std::optional<std::string> failure;
  std::string body;
};

AllowList listFor(const std::string& origin) {
  std::string error;
  auto list = AllowList::fromAddresses(
      {origin, "https://b.example", "https://c.example", "https://d.example", "https://e.example"},
      &error);
  EXPECT_TRUE(list.has_value()) << error;
  return *list;
}

// Runs one request to its end, reading the body as the page would.
Outcome forward(Forwarder& forwarder, ForwardRequest request,
                std::function<void(const ForwardHead&)> onHead = {}) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::promise<ForwardHead> head;
  std::promise<std::optional<std::string>> ended;
  bool headGiven = false;
  ForwardEvents events;
  events.head = [&](ForwardHead h) {
    headGiven = true;
    if (onHead) onHead(h);
    head.set_value(std::move(h));
  };
  events.ended = [&](std::optional<std::string> failure) { ended.set_value(std::move(failure)); };
  forwarder.start(std::move(request), fds[1], std::move(events));
  Outcome outcome;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    outcome.body.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  outcome.failure = ended.get_future().get();
  if (headGiven) outcome.head = head.get_future().get();
  return outcome;
}

ForwarderOptions trustingTestCa(std::string cookieFile = "") {
  ForwarderOptions options;
  options.caBundle = tlsFile("ca.crt");
  options.cookieFile = std::move(cookieFile);
  options.workers = 3;
  return options;
}

TEST(Forwarder, AnswersCarryStatusReasonHeadersFinalAddressAndBody) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  const auto hello = forward(forwarder, {"GET", server.origin() + "/hello", {}, std::nullopt});
  ASSERT_FALSE(hello.failure.has_value()) << *hello.failure;
  ASSERT_TRUE(hello.head.has_value());
  EXPECT_EQ(hello.head->status, 200);
  EXPECT_EQ(hello.head->statusText, "OK");
  EXPECT_EQ(hello.head->url, server.origin() + "/hello");
  EXPECT_NE(std::find(hello.head->headers.begin(), hello.head->headers.end(),
                      std::pair<std::string, std::string>{"X-Velmo", "yes"}),
            hello.head->headers.end());
  EXPECT_EQ(hello.body, "bonjour");

  const auto redirected =
      forward(forwarder, {"GET", server.origin() + "/to-hello", {}, std::nullopt});
  ASSERT_TRUE(redirected.head.has_value());
  EXPECT_EQ(redirected.head->url, server.origin() + "/hello");
  EXPECT_EQ(redirected.body, "bonjour");

  const auto empty = forward(forwarder, {"GET", server.origin() + "/empty", {}, std::nullopt});
  ASSERT_TRUE(empty.head.has_value());
  EXPECT_EQ(empty.head->status, 204);
  EXPECT_EQ(empty.head->statusText, "No Content");
  EXPECT_EQ(empty.body, "");
}

TEST(Forwarder, PostsKeepTheirBodyAndSeeOtherBecomesAGet) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  const auto posted = forward(
      forwarder,
      {"POST", server.origin() + "/method", {{"Content-Type", "application/json"}}, "{\"a\":1}"});
  EXPECT_EQ(posted.body, "POST {\"a\":1} application/json");
  const auto seeOther = forward(forwarder, {"POST", server.origin() + "/see-other", {}, "x=1"});
  EXPECT_EQ(seeOther.body, "GET ");
}

TEST(Forwarder, ARedirectionOutsideTheListIsRefusedBeforeItIsFollowed) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  const auto outcome =
      forward(forwarder, {"GET", server.origin() + "/to-elsewhere", {}, std::nullopt});
  EXPECT_FALSE(outcome.head.has_value());
  EXPECT_EQ(outcome.failure,
            std::optional<std::string>(
                "url not allowed on the configured scope: https://127.0.0.1:9/steal"));
}

TEST(Forwarder, AnAddressOutsideTheListIsNeverContacted) {
  Loopback server;
  Forwarder forwarder(listFor("https://b.example"), trustingTestCa());
  const auto outcome = forward(forwarder, {"GET", server.origin() + "/hello", {}, std::nullopt});
  EXPECT_FALSE(outcome.head.has_value());
  EXPECT_EQ(outcome.failure, AllowList::refusal(server.origin() + "/hello"));
}

TEST(Forwarder, AnUntrustedCertificateFails) {
  Loopback server;
  ForwarderOptions options;  // the system's trust store does not know the test CA
  Forwarder forwarder(listFor(server.origin()), options);
  const auto outcome = forward(forwarder, {"GET", server.origin() + "/hello", {}, std::nullopt});
  EXPECT_FALSE(outcome.head.has_value());
  ASSERT_TRUE(outcome.failure.has_value());
  EXPECT_FALSE(outcome.failure->empty());
}

TEST(Forwarder, TheHeadArrivesBeforeTheBodyExists) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  const auto outcome = forward(forwarder, {"GET", server.origin() + "/held", {}, std::nullopt},
                               [&server](const ForwardHead&) { server.releaseHeldBody(); });
  ASSERT_TRUE(outcome.head.has_value());
  EXPECT_EQ(outcome.body, "later!");
}

TEST(Forwarder, ALargeBodyArrivesWhole) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  const auto outcome = forward(forwarder, {"GET", server.origin() + "/large", {}, std::nullopt});
  ASSERT_FALSE(outcome.failure.has_value()) << *outcome.failure;
  EXPECT_EQ(outcome.body.size(), 10u * 1024 * 1024);
  EXPECT_EQ(outcome.body.find_first_not_of('x'), std::string::npos);
}

TEST(Forwarder, CookiesAreKeptPerSiteAndAcrossRuns) {
  Loopback server;
  const auto jar = std::filesystem::temp_directory_path() /
                   ("velmo-cookies-" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(jar);
  {
    Forwarder forwarder(listFor(server.origin()), trustingTestCa(jar.string()));
    forward(forwarder, {"GET", server.origin() + "/set-cookie", {}, std::nullopt});
    EXPECT_EQ(forward(forwarder, {"GET", server.origin() + "/cookie", {}, std::nullopt}).body,
              "session=abc123");
  }
  {
    // A later run reads the jar back.
    Forwarder forwarder(listFor(server.origin()), trustingTestCa(jar.string()));
    EXPECT_EQ(forward(forwarder, {"GET", server.origin() + "/cookie", {}, std::nullopt}).body,
              "session=abc123");
  }
  {
    // Not sent to another site: the same server under another host name. (Cookies are not
    // kept apart by port, as in browsers.)
    Forwarder forwarder(listFor(server.origin("127.0.0.1")), trustingTestCa(jar.string()));
    EXPECT_EQ(
        forward(forwarder, {"GET", server.origin("127.0.0.1") + "/cookie", {}, std::nullopt}).body,
        "");
  }
  std::filesystem::remove(jar);
}

TEST(Forwarder, SeveralRequestsAtOnceStayApart) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  std::vector<std::future<Outcome>> running;
  for (int i = 0; i < 6; ++i) {
    running.push_back(std::async(std::launch::async, [&forwarder, &server, i] {
      return forward(forwarder,
                     {"GET", server.origin() + (i % 2 ? "/hello" : "/empty"), {}, std::nullopt});
    }));
  }
  for (int i = 0; i < 6; ++i) {
    const auto outcome = running[static_cast<size_t>(i)].get();
    EXPECT_EQ(outcome.body, i % 2 ? "bonjour" : "") << i;
  }
}

}  // namespace
}  // namespace velmo::host
