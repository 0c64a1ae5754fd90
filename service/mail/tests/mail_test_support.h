// Test peers for the mail tests: throwaway keys, the loopback SMTP relay (smtp_server.py) and
// the independent reader (inspect_message.py, python3-email + python3-dkim).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace velmo::mail::test {

struct CommandResult {
  int exitCode = -1;
  std::string output;
};

// Runs argv[0] with the arguments (no shell) and collects its standard output.
CommandResult run(const std::vector<std::string>& argv);

using velmo::testing::TempDir;

// ca.pem, server.pem/.key and dkim_private.pem/dkim_public.pem, made once per test program.
const std::filesystem::path& testKeys();

class SmtpServer {
 public:
  struct Options {
    std::string user = "relay-user";
    std::string password = "relay-secret";
    bool tls = true;
    bool save = true;
    // A reply given to every MAIL FROM instead of accepting it (such as a quota refusal).
    std::string refuseMailFrom = {};
  };
  explicit SmtpServer(Options options);
  SmtpServer() : SmtpServer(Options{}) {}
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  // The raw bytes of every accepted message, in order.
  std::vector<std::string> messages() const;
  // The envelope recipients of accepted message `index`.
  std::vector<std::string> recipients(std::size_t index) const;
  // The client port message `index` came from: equal ports, one connection.
  int peerPort(std::size_t index) const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// The independent reader's view of a raw message: {"dkim": bool, "subject": ..., ...}.
nlohmann::json inspect(const std::string& raw, const std::string& selector,
                       const std::string& domain);

std::string base64Decode(const std::string& text);

}  // namespace velmo::mail::test
