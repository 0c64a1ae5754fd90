// The forwarder against a real HTTPS server on loopback, with a CA made for the test run.
#include "services/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "services/forwarding_service.h"

namespace velmo::host {
namespace {

// Without the variable the certificates are looked for in the current directory.
std::string tlsFile(const char* name) {
  const char* dir = std::getenv("VELMO_HOST_TEST_TLS_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

// Runs the server on a thread of its own. The constructor returns once the server is running, so a
// test can send requests straight away.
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
    // Nothing needs to listen at this target: the test using it expects a refusal before any
    // connection.
    server_.Get("/to-elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://127.0.0.1:9/steal", 302);
    });
    // /method exists for both GET and POST and echoes the method it saw, so the answer shows what
    // the redirection turned the request into.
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
      // There is no Domain attribute, so the cookie belongs to the exact host name that set it.
      // CookiesAreKeptPerSiteAndAcrossRuns relies on this when it asks again under 127.0.0.1.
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
                                         // A promise gives out its future once, so /held can be
                                         // asked for once per Loopback. The first call waits and
                                         // writes six bytes; the next comes with offset 6 and ends
                                         // the body.
                                         if (offset == 0) release_.get_future().wait();
                                         if (offset >= 6) {
                                           sink.done();
                                           return true;
                                         }
                                         sink.write("later!", 6);
                                         return true;
                                       });
    });
    server_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("authorization=" + req.get_header_value("Authorization") +
                          " token=" + req.get_header_value("X-Token") +
                          " accept=" + req.get_header_value("Accept"),
                      "text/plain");
    });
    server_.Get("/to-headers", [](const httplib::Request& req, httplib::Response& res) {
      // The test chooses the target site through the "to" parameter, so one handler serves both
      // the same-site and the other-site case.
      res.set_redirect(req.get_param_value("to") + "/headers", 302);
    });
    // One byte now and then, for ever: only the request's own deadline ends it.
    server_.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // Returning false breaks off the endless body when the server is being destroyed;
        // otherwise the handler would go on writing while the destructor waits.
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write(".", 1);
      });
    });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      // 10 MiB is 160 times the 64 KiB given to the queue in forward, so the body has to pass
      // through it in many portions.
      res.set_content(std::string(10 * 1024 * 1024, 'x'), "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is already known when origin() is first
    // called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The wait that follows keeps the constructor from returning before the server listens, so
    // neither a request nor the destructor's stop() can come too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag goes first so that a running /drip gives up, then stop() ends the listening, then the
  // thread is joined. Destroying a thread that is still joinable would end the process.
  ~Loopback() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string origin(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  // May be called once per server, since setting the promise a second time throws.
  void releaseHeldBody() { release_.set_value(); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::promise<void> release_;
  // Atomic because the destructor sets it on the test's thread while a handler reads it on
  // another.
  std::atomic<bool> stopping_{false};
};

// A proxy that refuses every tunnel, with a header of its own in the refusal.
class RefusingProxy {
 public:
  // Listens at once and leaves accepting to the thread, so a client may connect as soon as the
  // constructor returns. A single connection is served, after which the thread ends.
  RefusingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the system picks a free one, and getsockname reads it back for
    // address().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      // Also returns with an error when the destructor shuts the listener down, which is how the
      // thread ends if nobody ever connected.
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      // Reads up to the blank line that closes the request's head, which may arrive in several
      // pieces. A closed or failed connection ends the loop as well.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      const std::string answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\nX-From-Proxy: yes\r\n"
          "Content-Length: 0\r\n\r\n";
      (void)!::write(client, answer.data(), answer.size());
      ::close(client);
    });
  }
  // The shutdown wakes a thread still blocked in accept; without it the join could wait for ever
  // when no client came.
  ~RefusingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A head together with a failure is a valid result: the transfer began and then broke, as in the
// deadline test. A failure without a head means that no answer was passed on.
struct Outcome {
  std::optional<ForwardHead> head;
  std::optional<std::string> failure;
  std::string body;
};

// The fixed addresses fill the list up to five entries. Callers vary the first, and also the
// second when a redirection has to reach another listed site.
AllowList listFor(const std::string& origin, const std::string& second = "https://b.example") {
  std::string error;
  auto list = AllowList::fromAddresses(
      {origin, second, "https://c.example", "https://d.example", "https://e.example"}, &error);
  EXPECT_TRUE(list.has_value()) << error;
  return *list;
}

// Runs one request to its end, reading the body as the page would.
Outcome forward(Forwarder& forwarder, ForwardRequest request,
                std::function<void(const ForwardHead&)> onHead = {}) {
  // Shared, because the forwarder fills the queue from its own side while this thread empties it.
  auto body = std::make_shared<ByteQueue>(64 * 1024);
  std::promise<ForwardHead> head;
  std::promise<std::optional<std::string>> ended;
  // A plain bool is enough: it is set before the ended event fulfils its promise and read after
  // that promise's get() has returned, which orders the two accesses.
  bool headGiven = false;
  ForwardEvents events;
  events.head = [&](ForwardHead h) {
    headGiven = true;
    // Runs inside the head event, before the body is complete. The /held test uses this moment to
    // let the server go on.
    if (onHead) onHead(h);
    head.set_value(std::move(h));
  };
  events.ended = [&](std::optional<std::string> failure) { ended.set_value(std::move(failure)); };
  forwarder.start(std::move(request), body, std::move(events));
  Outcome outcome;
  char buffer[65536];
  // A read of zero bytes ends the loop, for a finished body, an empty one and a failed request
  // alike.
  while (const std::size_t got = body->read(buffer, sizeof buffer))
    outcome.body.append(buffer, got);
  body->close();
  // Waiting for the end is also what keeps the callbacks valid: they capture this function's
  // locals by reference, so it must not return while an event may still come.
  outcome.failure = ended.get_future().get();
  // Without the check, a request that failed before its head would block here for ever on a
  // promise nobody fulfils.
  if (headGiven) outcome.head = head.get_future().get();
  return outcome;
}

// With the default empty cookieFile no jar is named, so tests that don't care about cookies leave
// no file behind.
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
  // The pair is compared exactly, so the header's name has to arrive in the spelling the server
  // used.
  EXPECT_NE(std::find(hello.head->headers.begin(), hello.head->headers.end(),
                      std::pair<std::string, std::string>{"X-Velmo", "yes"}),
            hello.head->headers.end());
  EXPECT_EQ(hello.body, "bonjour");

  const auto redirected =
      forward(forwarder, {"GET", server.origin() + "/to-hello", {}, std::nullopt});
  ASSERT_TRUE(redirected.head.has_value());
  // The address reported is the one that finally answered, not the one asked for. The page sees
  // the redirection in this field.
  EXPECT_EQ(redirected.head->url, server.origin() + "/hello");
  EXPECT_EQ(redirected.body, "bonjour");

  // A 204 has no body, so the queue has to be ended without a single byte, or the reading loop in
  // forward would hang.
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
  // The echo is the method, a space and the request's body. Nothing after the space shows that
  // "x=1" was dropped along with the POST.
  EXPECT_EQ(seeOther.body, "GET ");
}

TEST(Forwarder, ARedirectionOutsideTheListIsRefusedBeforeItIsFollowed) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  const auto outcome =
      forward(forwarder, {"GET", server.origin() + "/to-elsewhere", {}, std::nullopt});
  EXPECT_FALSE(outcome.head.has_value());
  // The exact text matters: a forwarder that had tried the target would report a connection error
  // instead of this refusal.
  EXPECT_EQ(outcome.failure,
            std::optional<std::string>(
                "url not allowed on the configured scope: https://127.0.0.1:9/steal"));
}

TEST(Forwarder, AnAddressOutsideTheListIsNeverContacted) {
  Loopback server;
  // The server is up and reachable but its origin is not listed, so the failure can come from the
  // list alone.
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
  // The wording is left open; the failure just has to say something.
  EXPECT_FALSE(outcome.failure->empty());
}

TEST(Forwarder, TheHeadArrivesBeforeTheBodyExists) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  // The server holds the body until the head has been seen. A forwarder that kept the head back
  // until body bytes came would leave both sides waiting for each other.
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
  // The length alone would miss damaged portions; this shows that every byte is still an x.
  EXPECT_EQ(outcome.body.find_first_not_of('x'), std::string::npos);
}

TEST(Forwarder, CookiesAreKeptPerSiteAndAcrossRuns) {
  Loopback server;
  // The process id keeps test runs that overlap from sharing a jar, and the removal below clears
  // what an interrupted run with the same id may have left.
  const auto jar = std::filesystem::temp_directory_path() /
                   ("velmo-cookies-" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(jar);
  {
    // The block destroys this forwarder before the next one is made, so the cookie can reach the
    // later run through the file alone.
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
    // Same server, same port and same jar; the host name is the one difference, so an empty echo
    // means the cookie stayed with localhost.
    EXPECT_EQ(
        forward(forwarder, {"GET", server.origin("127.0.0.1") + "/cookie", {}, std::nullopt}).body,
        "");
  }
  std::filesystem::remove(jar);
}

TEST(Forwarder, ThePagesHeadersDoNotFollowARedirectionToAnotherSite) {
  Loopback server;
  // Both names are listed, otherwise the redirection would be refused and the stripping of headers
  // would never be seen.
  Forwarder forwarder(listFor(server.origin(), server.origin("127.0.0.1")), trustingTestCa());
  const HeaderList pageHeaders = {
      {"Authorization", "Bearer secret"}, {"X-Token", "t0k"}, {"Accept", "application/json"}};
  const auto sameSite = forward(
      forwarder,
      {"GET", server.origin() + "/to-headers?to=" + server.origin(), pageHeaders, std::nullopt});
  // The control case: a redirection within one origin keeps all three headers.
  EXPECT_EQ(sameSite.body, "authorization=Bearer secret token=t0k accept=application/json");
  const auto otherSite =
      forward(forwarder, {"GET", server.origin() + "/to-headers?to=" + server.origin("127.0.0.1"),
                          pageHeaders, std::nullopt});
  ASSERT_TRUE(otherSite.head.has_value()) << otherSite.failure.value_or("");
  EXPECT_EQ(otherSite.head->url, server.origin("127.0.0.1") + "/headers");
  // Accept still arrives while Authorization and X-Token are gone, so the page's headers are
  // sorted by name here, not dropped as a whole.
  EXPECT_EQ(otherSite.body, "authorization= token= accept=application/json");
}

TEST(Forwarder, TheEnvironmentsProxyIsOnlyUsedWhenTheSettingsSaySo) {
  Loopback server;
  RefusingProxy proxy;
  // Several spellings are set because HTTP libraries differ in which one they read. The
  // environment belongs to the whole process, so the variables are removed again at the end.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy.address().c_str(), 1);
  }
  {
    Forwarder direct(listFor(server.origin()), trustingTestCa());
    const auto outcome = forward(direct, {"GET", server.origin() + "/hello", {}, std::nullopt});
    // The proxy answers with nothing but 407, so "bonjour" proves that the request went straight
    // to the server. It also leaves the proxy's single connection for the next block.
    EXPECT_EQ(outcome.body, "bonjour") << outcome.failure.value_or("");
  }
  {
    // Told to use it, the proxy's refusal is a failure, never an answer of the server.
    ForwarderOptions options = trustingTestCa();
    // This value turns the environment's proxy on; the empty default used above leaves it off.
    options.proxy = "system";
    Forwarder proxied(listFor(server.origin()), options);
    const auto outcome = forward(proxied, {"GET", server.origin() + "/hello", {}, std::nullopt});
    EXPECT_FALSE(outcome.head.has_value()) << outcome.head->status;
    EXPECT_TRUE(outcome.failure.has_value());
  }
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

TEST(Forwarder, ADrippingServerIsCutAtTheRequestsDeadline) {
  Loopback server;
  ForwarderOptions options = trustingTestCa();
  // A byte comes about every 100 ms, so roughly ten arrive within this second. The connection is
  // never idle for long, and a limit on silence alone would not end it.
  options.deadlineSeconds = 1;
  Forwarder forwarder(listFor(server.origin()), options);
  const auto outcome = forward(forwarder, {"GET", server.origin() + "/drip", {}, std::nullopt});
  // The head had already been passed on when time ran out, so the outcome holds both a head and a
  // failure.
  ASSERT_TRUE(outcome.head.has_value());
  EXPECT_EQ(outcome.failure, std::optional<std::string>("délai de la requête dépassé"));
}

TEST(Forwarder, TheCookieJarIsTheOwnersAlone) {
  Loopback server;
  const auto jar = std::filesystem::temp_directory_path() /
                   ("velmo-jar-mode-" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(jar);
  {
    // With a mask of 0 the system takes nothing away from the mode a file is created with, so the
    // 0600 has to come from the forwarder itself. The mask applies to the whole process, hence the
    // restoring call below.
    const mode_t previous = ::umask(0);  // the most permissive process cannot widen it
    Forwarder forwarder(listFor(server.origin()), trustingTestCa(jar.string()));
    forward(forwarder, {"GET", server.origin() + "/set-cookie", {}, std::nullopt});
    ::umask(previous);
  }
  struct stat status {};
  ASSERT_EQ(::stat(jar.c_str(), &status), 0);
  // The mask 0777 removes the file type bits that st_mode also carries.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::filesystem::remove(jar);
}

TEST(ForwardingService, APageCannotOpenRequestsWithoutBound) {
  // The answers are never delivered (the dispatcher keeps them), so every request stays open.
  Forwarder forwarder(listFor("https://b.example"), trustingTestCa());
  // Declared outside the service's block, so the tasks are still there to be run once the service
  // is gone.
  std::vector<std::function<void()>> undelivered;
  std::mutex undeliveredLock;
  {
    // The lock is needed because the forwarder's workers hand tasks over from their own threads.
    ForwardingService service(forwarder, [&](std::function<void()> task) {
      std::lock_guard guard(undeliveredLock);
      undelivered.push_back(std::move(task));
    });
    Bridge bridge;
    service.registerOperations(bridge);
    std::vector<std::string> answers;
    const std::string call =
        R"({"id":1,"method":"http_forward","params":{"url":"https://b.example/x"}})";
    // The bound is included, which makes one call more than the service allows. The earlier ones
    // stay unanswered, so the single answer belongs to the last.
    for (std::size_t i = 0; i <= ForwardingService::kMaxOpenRequests; ++i) {
      bridge.handle(call, [&answers](std::string answer) { answers.push_back(std::move(answer)); });
    }
    EXPECT_EQ(service.openRequests(), ForwardingService::kMaxOpenRequests);
    ASSERT_EQ(answers.size(), 1u);
    // The refusal is an ordinary answer with status 1 under the caller's id, so the page's call
    // fails instead of hanging.
    EXPECT_EQ(answers.front(), R"({"id":1,"result":"trop de requêtes en cours","status":1})");
    // Stopping comes while the service still exists and before the tasks are walked through below,
    // so that the workers are done adding to them.
    forwarder.stop();
  }
  // Answers that arrive after the service is gone are dropped.
  std::lock_guard guard(undeliveredLock);
  // The service these tasks were made for is already destroyed. Running them must neither touch it
  // nor add an answer to the vector that went with it.
  for (auto& task : undelivered) task();
}

// The service's worker events queued and run on the test's thread, as the main loop would.
struct MainLoop {
  // Guards the tasks, which workers add to. The counter needs no lock, as it changes on the thread
  // that calls runUntil.
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::function<void()>> tasks;
  // Counts tasks run since the start, across calls of runUntil, so a test can wait for a known
  // number of events.
  int ran = 0;
  // The function returned holds a pointer to this object, so the MainLoop must outlive the service
  // it is given to. The tests declare it first for that reason.
  ForwardingService::Dispatch dispatch() {
    return [this](std::function<void()> task) {
      std::lock_guard guard(lock);
      tasks.push_back(std::move(task));
      arrived.notify_all();
    };
  }
  // Looks at done() between batches, not between single tasks, so more tasks than asked for may
  // have run on return. With done() false and no task coming, it waits without limit.
  template <typename Done>
  void runUntil(Done done) {
    while (!done()) {
      std::unique_lock guard(lock);
      arrived.wait(guard, [&] { return !tasks.empty(); });
      // The batch is taken out and the lock released before anything runs, because a task may
      // dispatch another one and the mutex cannot be locked twice by one thread.
      auto ready = std::move(tasks);
      tasks.clear();
      guard.unlock();
      for (auto& task : ready) {
        task();
        ++ran;
      }
    }
  }
};

// The address goes into the JSON as it is, so it must not contain quotes or backslashes.
std::string forwardCall(const std::string& url) {
  return R"({"id":1,"method":"http_forward","params":{"url":")" + url + R"("}})";
}

TEST(ForwardingService, WithoutARandomDrawTheRequestFailsAndNothingIsSent) {
  Forwarder forwarder(listFor("https://b.example"), trustingTestCa());
  // The dispatcher throws tasks away and the random source reports failure, so an answer can only
  // come directly from handle.
  ForwardingService service(
      forwarder, [](std::function<void()>) {}, [](std::span<unsigned char>) { return false; });
  Bridge bridge;
  service.registerOperations(bridge);
  std::vector<std::string> answers;
  EXPECT_NO_THROW(bridge.handle(forwardCall("https://b.example/x"),
                                [&answers](std::string a) { answers.push_back(std::move(a)); }));
  ASSERT_EQ(answers.size(), 1u);
  const auto answer = nlohmann::json::parse(answers.front());
  EXPECT_EQ(answer["status"], 1);
  EXPECT_EQ(answer["result"], "le logiciel n’a pas pu tirer de jeton aléatoire");
  // The failed draw must not leave an entry behind, or such requests would count towards the
  // service's limit.
  EXPECT_EQ(service.openRequests(), 0u);
  forwarder.stop();
}

TEST(ForwardingService, ANewDocumentDropsEveryOpenRequestAndAnswersItsWaiters) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  MainLoop loop;
  ForwardingService service(forwarder, loop.dispatch());
  Bridge bridge;
  service.registerOperations(bridge);
  std::optional<nlohmann::json> head;
  bridge.handle(forwardCall(server.origin() + "/hello"),
                [&head](std::string text) { head = nlohmann::json::parse(text); });
  // Returns once the first head has been delivered. The request stays open afterwards because its
  // body has not been taken.
  loop.runUntil([&] { return head.has_value(); });
  const auto token = (*head)["result"]["bodyToken"].get<std::string>();
  // A second request whose head has not come yet: its waiter is answered, not left hanging.
  std::optional<nlohmann::json> waiting;
  // The loop is not run between this call and dropAll, so the second head cannot be delivered,
  // however fast the server answers.
  bridge.handle(forwardCall(server.origin() + "/hello"),
                [&waiting](std::string text) { waiting = nlohmann::json::parse(text); });
  EXPECT_EQ(service.openRequests(), 2u);

  service.dropAll();
  EXPECT_EQ(service.openRequests(), 0u);
  // The loop has not run since, so dropAll itself must have answered the waiter.
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["status"], 1);
  EXPECT_FALSE(service.takeBodyStream("token/" + token)) << "the old document's body is gone";
  // Two requests with two events each, a head and an end, make four. The count includes those run
  // before the drop; the late ones must find nothing to revive.
  loop.runUntil([&] { return loop.ran >= 4; });  // the late events of the dropped requests
  EXPECT_EQ(service.openRequests(), 0u);
  forwarder.stop();
}

TEST(ForwardingService, TheSweepDropsARequestWhoseEndWasNeverCollected) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  MainLoop loop;
  ForwardingService service(forwarder, loop.dispatch());
  Bridge bridge;
  service.registerOperations(bridge);
  std::optional<nlohmann::json> head;
  bridge.handle(forwardCall(server.origin() + "/empty"),
                [&head](std::string text) { head = nlohmann::json::parse(text); });
  // The sweep takes the time as an argument, so the test can pretend that time has passed instead
  // of sleeping.
  const auto started = std::chrono::steady_clock::now();
  // The page never asks for the end; the transfer is over once its two events (head, end) ran.
  loop.runUntil([&] { return loop.ran >= 2; });
  ASSERT_TRUE(head);
  EXPECT_EQ(service.openRequests(), 1u);
  // One second on either side of the limit makes up for the small gap between this test's clock
  // reading and the service's own.
  service.dropAbandoned(started + ForwardingService::kAbandonedAfter - std::chrono::seconds(1));
  EXPECT_EQ(service.openRequests(), 1u) << "not yet abandoned";
  service.dropAbandoned(started + ForwardingService::kAbandonedAfter + std::chrono::seconds(1));
  EXPECT_EQ(service.openRequests(), 0u);
  forwarder.stop();
}

TEST(ForwardingService, ABodyIsHandedOnceToWhoeverHoldsItsRequestsToken) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  // Worker events are queued here and run on this thread, as the main loop would.
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::function<void()>> tasks;
  ForwardingService service(forwarder, [&](std::function<void()> task) {
    std::lock_guard guard(lock);
    tasks.push_back(std::move(task));
    arrived.notify_all();
  });
  Bridge bridge;
  service.registerOperations(bridge);
  // Sends a request and runs queued events on this thread until its answer is there. An end event
  // may still be queued on return; the next call runs it.
  const auto call = [&](const std::string& path) {
    std::optional<nlohmann::json> answer;
    bridge.handle(
        R"({"id":1,"method":"http_forward","params":{"url":")" + server.origin() + path + R"("}})",
        [&answer](std::string text) { answer = nlohmann::json::parse(text); });
    while (!answer) {
      std::unique_lock guard(lock);
      arrived.wait(guard, [&] { return !tasks.empty(); });
      // Emptied under the lock and run without it, so a task may safely dispatch again.
      auto ready = std::move(tasks);
      tasks.clear();
      guard.unlock();
      for (auto& task : ready) task();
    }
    return answer->at("result");
  };

  const auto hello = call("/hello");
  ASSERT_TRUE(hello.contains("bodyToken")) << hello.dump();
  const auto token = hello["bodyToken"].get<std::string>();
  // The request's number is easy to guess, unlike the token, so it must not open the body through
  // the token path.
  const auto id = std::to_string(hello["request"].get<std::uint64_t>());
  // Among these are a token cut one character short, one with a slash after it and a path that
  // climbs to the request's number. The failed tries must not spend the real token, which is used
  // right after.
  for (const std::string& wrong :
       {std::string("token/"), "token/" + std::string(32, '0'), "token/" + token.substr(0, 31),
        "token/" + token + "/", "token/../body/" + id}) {
    EXPECT_FALSE(service.takeBodyStream(wrong)) << wrong;
  }
  const auto body = service.takeBodyStream("token/" + token);
  ASSERT_TRUE(body);
  std::string text(64, '\0');
  // The buffer holds 64 bytes and is cut to the number actually read, 7 for "bonjour".
  text.resize(body->readGathered(text.data(), text.size(), std::chrono::seconds(5)));
  EXPECT_EQ(text, "bonjour");
  EXPECT_FALSE(service.takeBodyStream("token/" + token)) << "replayed";
  // Both names lead to one body, so taking it under either spends the other.
  EXPECT_FALSE(service.takeBodyStream("body/" + id)) << "taken already, by the other name";

  // The other way round: a body read through the endpoint's stream spends the token too.
  const auto second = call("/hello");
  // The same address asked for twice gets a new token, so an old one cannot open a later answer.
  EXPECT_NE(second["bodyToken"], hello["bodyToken"]);
  ASSERT_TRUE(service.takeBodyStream("body/" + std::to_string(second["request"].get<int>())));
  EXPECT_FALSE(service.takeBodyStream("token/" + second["bodyToken"].get<std::string>()));

  // Nothing to read, nothing to name.
  EXPECT_FALSE(call("/empty").contains("bodyToken"));
  forwarder.stop();
}

TEST(Forwarder, SeveralRequestsAtOnceStayApart) {
  Loopback server;
  Forwarder forwarder(listFor(server.origin()), trustingTestCa());
  std::vector<std::future<Outcome>> running;
  // Six requests meet the three workers set in trustingTestCa. Odd numbers ask for /hello and even
  // ones for /empty, so a body given to the wrong request shows at once.
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each request a thread of its own. This matters because forward blocks
    // until its request is over; a deferred call would run them one after another.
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
