// Turns a Message into the signed bytes both transports hand on.
#pragma once

#include <mutex>
#include <string>

#include "dkim_signer.h"
#include "velmo/mail/mailer.h"

namespace velmo::mail {

// Only a benchmark composes without signing (makeUnsignedMailerForMeasurement).
enum class Signing { dkim, none };

class Composer {
 public:
  explicit Composer(const MailSettings& settings, Signing signing = Signing::dkim);

  // The whole message, CRLF line ends, DKIM-Signature first. On failure returns false and
  // fills `failure` (a refused address, an unreadable key, a signing error): nothing is sent
  // unsigned, since relays and mailboxes that check DKIM would treat it as forged.
  bool compose(const Message& message, std::string& raw, SendResult& failure) const;

 private:
  // The key, parsed at the first message that needs it and kept: a key made after the start
  // is still found, and no message pays for parsing it again.
  DkimKey key(std::string& error) const;

  MailSettings settings_;
  Signing signing_;
  DkimSigner signer_;
  mutable std::mutex keyMutex_;
  mutable DkimKey key_;
};

}  // namespace velmo::mail
