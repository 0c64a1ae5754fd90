// Clients that are slow, idle or oversized, and the site's pictures, through the real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "running_service.h"
#include "service_test_support.h"
#include "velmo/mail/templates.h"

namespace velmo::service {
namespace {

namespace fs = std::filesystem;
using testing::Service;
using testing::TempDir;
using testing::writeFile;

// A raw TCP connection to the service, for what no HTTP client library would send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_), connected_(other.connected_) {
    other.fd_ = -1;
  }

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // True once the server has closed its side (every pending byte read).
  bool closedByServer(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Everything the server sent until it closed, within a bounded wait.
  std::string readAll() {
    for (int i = 0; i < 100 && !closedByServer(100);) ++i;
    return received_;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

class ClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  Service service{dir.path(),
                  [](Settings& s) {
                    s.headerSeconds = 1;
                    s.httpThreads = 2;
                    testing::openEmptyStore(s.database);
                  },
                  "velmo_clients"};
};

TEST_F(ClientTest, TwoHundredIdleAndSlowConnectionsLeaveTheEndpointAndTheSiteAnswering) {
  writeFile(service.settings.siteDir / "index.html", "<!doctype html>");
  std::vector<RawConnection> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(service.port);
    ASSERT_TRUE(idle.back().connected());
    // Half of them start a request and never finish its headers.
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back().send("POST /api/velmo HTTP/1.1\r\nHost: x\r\n"));
    }
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(service.answer(R"({"action":"check_email","email":"a@b.fr"})"),
              R"({"success":true})");
    auto page = service.get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<!doctype html>");
  }
}

TEST_F(ClientTest, AClientThatDripsItsHeadersIsCutOffWhateverItKeepsSending) {
  RawConnection slow(service.port);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // One header byte every 100 ms would keep a per-read time-out waiting for ever; the deadline
  // covers the whole header. 600 bytes is a minute of dripping against a one-second bound.
  bool closed = false;
  for (int i = 0; i < 600 && !closed; ++i) {
    closed = !slow.send("x") || slow.closedByServer(100);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ClientTest, OversizedOrTooManyHeadersAreRefused) {
  struct Case {
    const char* behaviour;
    std::string headers;
    std::string status;
  };
  std::string many, large;
  for (int i = 0; i < 150; ++i) many += "X-N" + std::to_string(i) + ": v\r\n";
  large = "X-Big: " + std::string(20000, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"150 header fields", many, "HTTP/1.1 431"},
      {"a 20 KB header", large, "HTTP/1.1 431"},
      {"a body larger than allowed", "Content-Length: 99999999\r\n", "HTTP/1.1 413"},
      {"ordinary headers", "X-A: 1\r\nContent-Length: 2\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port);
    ASSERT_TRUE(connection.send("POST /api/velmo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                c.headers + "\r\n{}"))
        << c.behaviour;
    const std::string answer = connection.readAll();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.behaviour << ": " << answer.substr(0, 40);
  }
  EXPECT_EQ(service.answer(R"({"action":"check_email","email":"a@b.fr"})"), R"({"success":true})");
}

TEST_F(ClientTest, AClientThatAsksToContinueGetsItsBodyRead) {
  RawConnection connection(service.port);
  const std::string body = R"({"action":"check_email","email":"a@b.fr"})";
  ASSERT_TRUE(
      connection.send("POST /api/velmo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "Expect: 100-continue\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_TRUE(connection.send(body));
  const std::string answer = connection.readAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"success":true})"), std::string::npos) << answer;
}

TEST_F(ClientTest, EveryPictureOfTheBuildIsServedAndTheMailsPointAtServedFiles) {
  const fs::path site = service.settings.siteDir;
  writeFile(site / "index.html", "<!doctype html>");
  struct Picture {
    const char* name;
    const char* path;  // as a browser asks for it
    const char* type;
  };
  const Picture pictures[] = {
      {"long_logo.png", "/long_logo.png", "image/png"},
      {"long_logo_white.png", "/long_logo_white.png", "image/png"},
      {"logo.png", "/logo.png", "image/png"},
      {"logo_512.png", "/logo_512.png", "image/png"},
      {"favicon.ico", "/favicon.ico", "image/x-icon"},
      {"facebook-og-image.jpg", "/facebook-og-image.jpg", "image/jpeg"},
      {"twitter-card.png", "/twitter-card.png", "image/png"},
      {"velmo_enregistrement_simplifié.png", "/velmo_enregistrement_simplifi%C3%A9.png",
       "image/png"},
      {"assets/logo-1a2b3c.png", "/assets/logo-1a2b3c.png", "image/png"},
  };
  for (const auto& picture : pictures) {
    writeFile(site / fs::u8path(picture.name), std::string("picture:") + picture.name);
  }
  for (const auto& picture : pictures) {
    auto result = service.get(picture.path);
    ASSERT_TRUE(result) << picture.name;
    EXPECT_EQ(result->status, 200) << picture.name;
    EXPECT_EQ(result->body, std::string("picture:") + picture.name);
    EXPECT_EQ(result->get_header_value("Content-Type"), picture.type) << picture.name;
  }

  // Every picture an e-mail shows is a file of the site.
  mail::SiteSettings siteSettings{"https://velmo.test/", {}};
  const std::string mails = mail::verificationEmail("a@b.fr", "AB12", siteSettings).html +
                            mail::reminderEmail("a@b.fr", "T", "x", siteSettings).html;
  const std::regex source(R"re(src="https://velmo\.test(/[^"]*)")re");
  int seen = 0;
  for (std::sregex_iterator it(mails.begin(), mails.end(), source), end; it != end; ++it) {
    ++seen;
    auto result = service.get((*it)[1].str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << (*it)[1].str();
    EXPECT_EQ(result->get_header_value("Content-Type"), "image/png") << (*it)[1].str();
  }
  EXPECT_GE(seen, 2) << "both e-mails show the long logo";
}

}  // namespace
}  // namespace velmo::service
