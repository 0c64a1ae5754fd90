// Sends through an SMTP relay with libcurl: STARTTLS required before authentication.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "composer.h"
#include "velmo/mail/mailer.h"

namespace velmo::mail {

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(const MailSettings& settings, Signing signing = Signing::dkim);
  ~SmtpMailer() override;
  SendResult send(const Message& message) override;
  Prepared prepare(const Message& message) override;
  SendResult deliver(const Prepared& prepared) override;

 private:
  struct Connection;
  std::unique_ptr<Connection> take();
  void giveBack(std::unique_ptr<Connection> connection);

  MailSettings settings_;
  Composer composer_;
  // Idle curl handles: each keeps its relay connection open, so consecutive sendings (a day's
  // dispatch) skip the TCP, TLS and login round trips. A thread takes one or makes its own.
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace velmo::mail
