#include "dkim_signer.h"

#include <openssl/crypto.h>
#include <sys/types.h>

#include <cstdlib>
#include <stdexcept>

// libopendkim's header is C99 (it uses _Bool in its prototypes).
#define _Bool bool  // NOLINT(bugprone-reserved-identifier): the C header's own type name
#include <dkim.h>
#undef _Bool

namespace velmo::mail {
namespace {

struct HandleFree {
  void operator()(DKIM* handle) const { dkim_free(handle); }
};
using Handle = std::unique_ptr<DKIM, HandleFree>;

std::string describe(DKIM* handle, DKIM_STAT status) {
  const char* detail = handle ? dkim_geterror(handle) : nullptr;
  std::string text = dkim_getresultstr(status) ? dkim_getresultstr(status) : "DKIM failure";
  if (detail && *detail) text += std::string(" (") + detail + ")";
  return text;
}

}  // namespace

DkimSigner::DkimSigner() : lib_(dkim_init(nullptr, nullptr)) {
  if (!lib_) throw std::runtime_error("libopendkim could not start");
}

DkimSigner::~DkimSigner() { dkim_close(lib_); }

bool DkimSigner::sign(const mime::Composition& composition, const DkimParameters& parameters,
                      std::string_view privateKeyPem, std::string& signature,
                      std::string& error) const {
  if (parameters.domain.empty() || parameters.selector.empty()) {
    error = "DKIM domain or selector not set";
    return false;
  }
  // The library reads the key as a C string; the copy is wiped on every way out.
  struct Wiped {
    std::string text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
  } key{std::string(privateKeyPem)};
  const std::string identity =
      parameters.identity.empty() ? "@" + parameters.domain : parameters.identity;

  DKIM_STAT status = DKIM_STAT_OK;
  Handle handle(dkim_sign(lib_, reinterpret_cast<const unsigned char*>("velmo"), nullptr,
                          reinterpret_cast<dkim_sigkey_t>(const_cast<char*>(key.text.c_str())),
                          reinterpret_cast<const unsigned char*>(parameters.selector.c_str()),
                          reinterpret_cast<const unsigned char*>(parameters.domain.c_str()),
                          DKIM_CANON_RELAXED, DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1,
                          &status));
  if (!handle || status != DKIM_STAT_OK) {
    error = "DKIM signing could not start: " + describe(handle.get(), status);
    return false;
  }
  status = dkim_set_signer(handle.get(), reinterpret_cast<const unsigned char*>(identity.c_str()));
  for (const auto& header : composition.headers) {
    if (status != DKIM_STAT_OK) break;
    std::string field = header.name + ": " + header.value;
    status =
        dkim_header(handle.get(), reinterpret_cast<unsigned char*>(field.data()), field.size());
  }
  if (status == DKIM_STAT_OK) status = dkim_eoh(handle.get());
  if (status == DKIM_STAT_OK && !composition.body.empty()) {
    std::string body = composition.body;
    status = dkim_body(handle.get(), reinterpret_cast<unsigned char*>(body.data()), body.size());
  }
  if (status == DKIM_STAT_OK) status = dkim_eom(handle.get(), nullptr);
  unsigned char* value = nullptr;
  std::size_t length = 0;
  if (status == DKIM_STAT_OK) {
    status = dkim_getsighdr_d(handle.get(), std::string_view("DKIM-Signature: ").size(), &value,
                              &length);
  }
  if (status != DKIM_STAT_OK || !value) {
    error = "DKIM signing failed: " + describe(handle.get(), status);
    return false;
  }
  // The library folds with a bare LF; the message uses CRLF throughout.
  signature.clear();
  for (std::size_t i = 0; i < length; ++i) {
    const char ch = static_cast<char>(value[i]);
    if (ch == '\n' && (i == 0 || value[i - 1] != '\r')) signature.push_back('\r');
    signature.push_back(ch);
  }
  return true;
}

}  // namespace velmo::mail
