// Sending e-mail: one interface, two transports (an SMTP relay, or an outbox folder of .eml
// files for the embedded default), and the one sending function every caller goes through.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace velmo::mail {

enum class SendStatus {
  sent,
  // The message may go later: the relay is unreachable, slow or answered 4xx, or our own side
  // is at fault (refused login, TLS trust, missing or bad DKIM key, incomplete settings) and
  // an operator can fix it. A caller holding the message (the dispatch) should keep it.
  transientFailure,
  // This message will never go: the relay refused it or its recipient with a 5xx answer, or
  // the recipient address is invalid.
  permanentFailure,
};

struct SendResult {
  SendStatus status = SendStatus::sent;
  // Empty when sent; otherwise one line describing the failure (never holds a secret).
  std::string reason;
};

// One recipient, a subject (any UTF-8), an HTML body (UTF-8), no plain-text alternative.
struct Message {
  std::string to;
  std::string subject;
  std::string html;
};

struct MailSettings {
  // "smtp" (a relay) or "outbox" (each message written as a .eml file in outboxDir).
  std::string transport = "smtp";

  std::string smtpHost;
  int smtpPort = 587;  // STARTTLS is always required before authentication.
  std::string smtpUser;
  std::string smtpPassword;
  // A PEM bundle of trusted authorities; empty means the system's store.
  std::string caFile;
  // Bounds one sending (connect, STARTTLS, login and transfer together).
  std::chrono::milliseconds timeout{30000};

  std::string senderAddress;  // From and Reply-To; in the DKIM domain.
  std::string senderName = "velmo";

  std::string dkimDomain;
  std::string dkimSelector;
  std::string dkimIdentity;  // Empty means "@" + dkimDomain.
  // The PEM private key (no passphrase), read afresh at each sending. A relative path is
  // taken from the working directory.
  std::string dkimKeyFile = "secret/dkim_private.pem";

  std::string outboxDir;
};

// A message made ready for its transport: composed and signed, or the reason it cannot go.
struct Prepared {
  Message message;
  std::string raw;                    // the bytes the transport hands on (when it composes)
  std::optional<SendResult> failure;  // composing or signing failed: nothing will be sent
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Safe to call from several threads at once. The same as deliver(prepare(message)).
  virtual SendResult send(const Message& message) = 0;
  // The two halves of send(), so that a caller with many messages (the dispatch) signs the next
  // one while the relay answers the current one. prepare() is work of the processor only; both
  // are safe to call from several threads at once.
  virtual Prepared prepare(const Message& message) { return {message, {}, std::nullopt}; }
  virtual SendResult deliver(const Prepared& prepared) {
    return prepared.failure ? *prepared.failure : send(prepared.message);
  }
};

// Never null: settings that cannot work (an unknown transport, no relay host, no outbox folder)
// give a mailer whose every send fails (transientFailure) with a reason naming the problem.
std::unique_ptr<Mailer> makeMailer(const MailSettings& settings);

struct Delivery {
  SendResult result;
  std::string recipient;  // The message's recipient, whatever happened.
  bool sent() const noexcept { return result.status == SendStatus::sent; }
};

// The sending function: hands the message to the mailer; on failure writes one line,
// "ERROR: " followed by the reason, to `out`. Nothing is retried.
Delivery sendMail(Mailer& mailer, const Message& message, std::ostream& out);
// The same for a message prepared beforehand (Mailer::prepare).
Delivery sendMail(Mailer& mailer, const Prepared& prepared, std::ostream& out);

// Benchmarks only: the SMTP transport with every step of the service's own (same composition,
// same relay conversation, same connection reuse) except the DKIM signature, so that what
// signing costs is the difference. The service never sends unsigned mail and never calls it.
std::unique_ptr<Mailer> makeUnsignedMailerForMeasurement(const MailSettings& settings);

}  // namespace velmo::mail
