/*
 * Chooses the transport from the settings and runs each sending so that standard exceptions become
 * results. Settings that fail the checks, or a transport whose constructor throws, give a mailer
 * that reports the reason at every send. sendMail on a plain message prepares it and passes on to
 * the overload for prepared ones, which delivers and writes the error line.
 */
#include "velmo/mail/mailer.h"

#include <exception>
#include <ostream>

#include "mime.h"
#include "outbox_mailer.h"
#include "smtp_mailer.h"

namespace velmo::mail {
namespace {

// Settings that cannot work still give a mailer: every sending then reports why, through the
// same "ERROR: " line as any other failure, instead of the service refusing to start.
class MisconfiguredMailer final : public Mailer {
 public:
  explicit MisconfiguredMailer(std::string reason) : reason_(std::move(reason)) {}
  // Transient, because the message itself is not at fault and can go once the settings are
  // corrected. The inherited prepare() and deliver() end up here too.
  SendResult send(const Message&) override { return {SendStatus::transientFailure, reason_}; }

 private:
  std::string reason_;
};

}  // namespace

// The try covers the whole function body, so a throwing transport constructor also ends in a
// MisconfiguredMailer.
std::unique_ptr<Mailer> makeMailer(const MailSettings& settings) try {
  if (settings.transport == "smtp") {
    if (settings.smtpHost.empty()) {
      return std::make_unique<MisconfiguredMailer>("mail settings: no SMTP relay host");
    }
    if (settings.smtpPort <= 0 || settings.smtpPort > 65535) {
      return std::make_unique<MisconfiguredMailer>("mail settings: bad SMTP port");
    }
    return std::make_unique<SmtpMailer>(settings);
  }
  if (settings.transport == "outbox") {
    if (settings.outboxDir.empty()) {
      return std::make_unique<MisconfiguredMailer>("mail settings: no outbox folder");
    }
    return std::make_unique<OutboxMailer>(settings);
  }
  return std::make_unique<MisconfiguredMailer>("mail settings: unknown transport \"" +
                                               mime::printable(settings.transport) + "\"");
} catch (const std::exception& e) {
  return std::make_unique<MisconfiguredMailer>(std::string("mail: cannot start: ") + e.what());
}

// Goes to the relay whatever settings.transport says.
std::unique_ptr<Mailer> makeUnsignedMailerForMeasurement(const MailSettings& settings) try {
  if (settings.smtpHost.empty()) {
    return std::make_unique<MisconfiguredMailer>("mail settings: no SMTP relay host");
  }
  return std::make_unique<SmtpMailer>(settings, Signing::none);
} catch (const std::exception& e) {
  return std::make_unique<MisconfiguredMailer>(std::string("mail: cannot start: ") + e.what());
}

Delivery sendMail(Mailer& mailer, const Message& message, std::ostream& out) {
  Prepared prepared;
  try {
    prepared = mailer.prepare(message);
  } catch (const std::exception& e) {
    // The failure travels inside Prepared together with the message, so the other overload still
    // knows the recipient and writes the error line in one place.
    prepared = {
        message, {}, SendResult{SendStatus::transientFailure, std::string("mail: ") + e.what()}};
  }
  return sendMail(mailer, prepared, out);
}

Delivery sendMail(Mailer& mailer, const Prepared& prepared, std::ostream& out) {
  // The recipient is filled in before delivering, so it is there even when deliver() throws.
  Delivery delivery{{}, prepared.message.to};
  try {
    delivery.result = mailer.deliver(prepared);
  } catch (const std::exception& e) {
    // Out of memory or no random bytes: worth another try later, never a crash of the caller.
    delivery.result = {SendStatus::transientFailure, std::string("mail: ") + e.what()};
  }
  // printable() turns control characters into "?", so a reason with a line break in it still takes
  // one line.
  if (!delivery.sent()) out << "ERROR: " << mime::printable(delivery.result.reason) << '\n';
  return delivery;
}

}  // namespace velmo::mail
