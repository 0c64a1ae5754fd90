// DKIM signatures (rsa-sha256, relaxed/relaxed, no copied header fields, RFC 6376) made with
// OpenSSL from a key parsed once: parsing a PEM key costs more than the signature itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mime.h"

struct evp_pkey_st;

namespace velmo::mail {

struct DkimParameters {
  std::string domain;
  std::string selector;
  std::string identity;  // "@" + domain when empty
};

// A parsed RSA private key, shared by every signing.
using DkimKey = std::shared_ptr<evp_pkey_st>;

// The key of a PEM text (no passphrase), or nullptr with the reason in `error`.
DkimKey parseDkimKey(std::string_view pem, std::string& error);

class DkimSigner {
 public:
  // The value of the DKIM-Signature field (folded with CRLF + tab) for the composition as it
  // will be sent, or an error text in `error`. Every header field of the composition is signed.
  bool sign(const mime::Composition& composition, const DkimParameters& parameters,
            const DkimKey& key, std::string& signature, std::string& error) const;
};

}  // namespace velmo::mail
