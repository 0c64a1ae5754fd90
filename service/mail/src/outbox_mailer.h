// The embedded default's transport: every message, signed, becomes one .eml file in a folder
// that a person can open with any mail program.
#pragma once

#include "composer.h"
#include "velmo/mail/mailer.h"

namespace velmo::mail {

class OutboxMailer final : public Mailer {
 public:
  explicit OutboxMailer(const MailSettings& settings);
  SendResult send(const Message& message) override;
  Prepared prepare(const Message& message) override;
  SendResult deliver(const Prepared& prepared) override;

 private:
  MailSettings settings_;
  Composer composer_;
};

}  // namespace velmo::mail
