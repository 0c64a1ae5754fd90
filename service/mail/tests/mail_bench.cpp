// Benchmark, not a test: how long signing and sending take, as ratios measured in one run.
//   velmo_mail_bench [N=200]
// Composes and signs N verification e-mails alone, then starts the loopback relay of smtp_server.py
// (STARTTLS + AUTH, messages not saved) and sends N verification e-mails three ways: written to an
// outbox folder (signing + file), through one mailer that keeps its relay connection, and through a
// new mailer (new connection, TLS, login) for every message.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "composer.h"
#include "mail_test_support.h"
#include "velmo/mail/mailer.h"
#include "velmo/mail/templates.h"

using namespace velmo::mail;
using Clock = std::chrono::steady_clock;

namespace {

MailSettings settingsFor(int port) {
  MailSettings s;
  s.transport = "smtp";
  s.smtpHost = "127.0.0.1";
  s.smtpPort = port;
  s.smtpUser = "relay-user";
  s.smtpPassword = "relay-secret";
  s.caFile = (test::testKeys() / "ca.pem").string();
  s.senderAddress = "contact@velmo.test";
  s.dkimDomain = "velmo.test";
  s.dkimSelector = "bench";
  s.dkimKeyFile = (test::testKeys() / "dkim_private.pem").string();
  return s;
}

template <typename Send>
double perMessageMs(int n, Send send) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!send(i)) {
      std::fprintf(stderr, "sending %d failed\n", i);
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const SiteSettings site{"https://velmo.example/", ""};
  auto message = [&](int i) {
    return verificationEmail("user" + std::to_string(i) + "@example.org", "AB3Z", site);
  };
  test::SmtpServer server(test::SmtpServer::Options{.save = false});
  std::ostringstream sink;

  const Composer composer(settingsFor(server.port()));
  const double signMs = perMessageMs(n, [&](int i) {
    std::string raw;
    SendResult failure;
    return composer.compose(message(i), raw, failure);
  });

  test::TempDir outbox;
  MailSettings outboxSettings = settingsFor(server.port());
  outboxSettings.transport = "outbox";
  outboxSettings.outboxDir = outbox.path().string();
  auto toOutbox = makeMailer(outboxSettings);
  const double outboxMs =
      perMessageMs(n, [&](int i) { return sendMail(*toOutbox, message(i), sink).sent(); });

  auto reused = makeMailer(settingsFor(server.port()));
  const double reusedMs =
      perMessageMs(n, [&](int i) { return sendMail(*reused, message(i), sink).sent(); });

  const double freshMs = perMessageMs(n, [&](int i) {
    auto fresh = makeMailer(settingsFor(server.port()));
    return sendMail(*fresh, message(i), sink).sent();
  });

  std::printf("%d verification e-mails, 2048-bit DKIM key, loopback relay (python3-aiosmtpd)\n", n);
  std::printf("  compose + sign only:                      %7.2f ms/message\n", signMs);
  std::printf("  outbox (compose + sign + write .eml):     %7.2f ms/message  (%.1fx sign)\n",
              outboxMs, outboxMs / signMs);
  std::printf("  SMTP, one mailer (connection kept):       %7.2f ms/message  (%.1fx outbox)\n",
              reusedMs, reusedMs / outboxMs);
  std::printf("  SMTP, new mailer per message (reconnect): %7.2f ms/message  (%.1fx kept)\n",
              freshMs, freshMs / reusedMs);
  return 0;
}
