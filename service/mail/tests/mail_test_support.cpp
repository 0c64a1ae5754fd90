/*
 * Starts helper processes for the mail tests and turns their standard output and files into values
 * a test can check. A short-lived helper is read to the end of its output and then reaped, while
 * the relay is started by a constructor that waits for its ready line and lives until the
 * destructor stops it. Both paths share one spawning function and the keys that are generated on
 * first use. What the relay received is read from numbered files in its own folder at each call,
 * so an answer reflects what has been saved by then.
 */
#include "mail_test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velmo::mail::test {
namespace {

namespace fs = std::filesystem;

const fs::path kHere = VELMO_MAIL_TEST_DIR;
constexpr auto kPython = "/usr/bin/python3";  // Debian's, which sees python3-aiosmtpd and -dkim

// Starts argv with stdout on a pipe; returns the pid and the read end.
pid_t spawn(const std::vector<std::string>& argv, int& readEnd) {
  int fds[2];
  // Close-on-exec keeps both ends out of the child; only the copy made by dup2 on its stdout
  // survives exec, because dup2 clears the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Needed before any read: the pipe reports end of file only once no write end is open, so run
  // would otherwise block forever.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  readEnd = fds[0];
  return pid;
}

}  // namespace

CommandResult run(const std::vector<std::string>& argv) {
  int fd = -1;
  const pid_t pid = spawn(argv, fd);
  CommandResult result;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) result.output.append(buffer, n);
  close(fd);
  // Waiting comes after draining the pipe: a child with more output than the pipe holds would
  // block on its write and never exit.
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, so callers that test for non-zero see
  // a failure.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const fs::path& testKeys() {
  // Declared before the flag below, whose initialiser writes into it. Both are initialised once,
  // even with several threads; if the script fails, the exception leaves the flag unset and the
  // next call tries again.
  static TempDir dir;
  static const bool made = [] {
    const auto r = run({"/bin/bash", (kHere / "make_test_pki.sh").string(), dir.path().string()});
    if (r.exitCode != 0) throw std::runtime_error("make_test_pki.sh failed");
    return true;
  }();
  (void)made;
  return dir.path();
}

SmtpServer::SmtpServer(Options options) {
  const auto& keys = testKeys();
  std::vector<std::string> argv{kPython,      (kHere / "smtp_server.py").string(),
                                "--cert",     (keys / "server.pem").string(),
                                "--key",      (keys / "server.key").string(),
                                "--user",     options.user,
                                "--password", options.password,
                                "--maildir",  (dir_.path() / "mail").string()};
  if (!options.tls) argv.emplace_back("--no-tls");
  if (!options.save) argv.emplace_back("--no-save");
  if (!options.refuseMailFrom.empty()) {
    argv.emplace_back("--refuse-mail-from");
    argv.emplace_back(options.refuseMailFrom);
  }
  int fd = -1;
  pid_ = spawn(argv, fd);
  // Wait for "READY <port>", bounded: a server that cannot start fails the test, not hangs it.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each wait gets only what remains of the 20 seconds: after 5 spent, the next poll lasts at
    // most 15.
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, n);
  }
  close(fd);
  if (line.rfind("READY ", 0) != 0) {
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the test SMTP server did not start: " + line);
  }
  port_ = std::stoi(line.substr(6));
}

// This body runs before dir_ is destroyed, so the server has exited by the time its folder is
// removed.
SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Stops at the first missing number, so the files must be numbered from 000001 without a gap.
std::vector<std::string> SmtpServer::messages() const {
  std::vector<std::string> out;
  for (int n = 1;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.eml", n);
    const auto path = dir_.path() / "mail" / name;
    if (!fs::exists(path)) break;
    out.push_back(readFile(path));
  }
  return out;
}

namespace {
// The index counts from 0 and the files from 1: index 0 reads 000001.json, the envelope of
// messages()[0].
nlohmann::json envelope(const fs::path& dir, std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu.json", index + 1);
  return nlohmann::json::parse(readFile(dir / "mail" / name));
}
}  // namespace

std::vector<std::string> SmtpServer::recipients(std::size_t index) const {
  return envelope(dir_.path(), index).at("rcpt_tos").get<std::vector<std::string>>();
}

int SmtpServer::peerPort(std::size_t index) const {
  return envelope(dir_.path(), index).at("peer_port").get<int>();
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

nlohmann::json inspect(const std::string& raw, const std::string& selector,
                       const std::string& domain) {
  TempDir dir;
  const auto file = dir.path() / "message.eml";
  writeFile(file, raw);
  const auto r = run({kPython, (kHere / "inspect_message.py").string(), file.string(),
                      (testKeys() / "dkim_public.pem").string(), selector, domain});
  if (r.exitCode != 0) throw std::runtime_error("inspect_message.py failed");
  return nlohmann::json::parse(r.output);
}

std::string base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  // The decoder counts padding as zero bytes: "QQ==" gives 3, and the two '=' bring it down to the
  // single byte "A".
  std::size_t size = static_cast<std::size_t>(n);
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

}  // namespace velmo::mail::test
