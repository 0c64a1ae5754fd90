// DKIM signatures (rsa-sha256, relaxed/relaxed, no copied header fields) made by libopendkim.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mime.h"

struct dkim_lib;

namespace velmo::mail {

struct DkimParameters {
  std::string domain;
  std::string selector;
  std::string identity;  // "@" + domain when empty
};

class DkimSigner {
 public:
  DkimSigner();
  ~DkimSigner();
  DkimSigner(const DkimSigner&) = delete;
  DkimSigner& operator=(const DkimSigner&) = delete;

  // The value of the DKIM-Signature field (folded with CRLF + tab) for the composition as it
  // will be sent, or an error text in `error`. `privateKeyPem` is the key file's content.
  bool sign(const mime::Composition& composition, const DkimParameters& parameters,
            std::string_view privateKeyPem, std::string& signature, std::string& error) const;

 private:
  dkim_lib* lib_;
};

}  // namespace velmo::mail
