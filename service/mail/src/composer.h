// Turns a Message into the signed bytes both transports hand on.
#pragma once

#include <string>

#include "dkim_signer.h"
#include "velmo/mail/mailer.h"

namespace velmo::mail {

class Composer {
 public:
  explicit Composer(const MailSettings& settings);

  // The whole message, CRLF line ends, DKIM-Signature first. On failure returns false and
  // fills `failure` (a refused address, an unreadable key, a signing error): nothing is sent
  // unsigned, since relays and mailboxes that check DKIM would treat it as forged.
  bool compose(const Message& message, std::string& raw, SendResult& failure) const;

 private:
  MailSettings settings_;
  DkimSigner signer_;
};

}  // namespace velmo::mail
