/*
 * Computes a DKIM signature by bringing header fields and body to their relaxed form, hashing the
 * body into bh= and signing the header text with the RSA key. The relaxed form is used for hashing
 * only; the composition itself is not changed. sign() keeps no state, so one parsed key can serve
 * many calls. Failures come back as false or a null key with a text in error.
 */
#include "dkim_signer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <ctime>

namespace velmo::mail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Runs of spaces and tabs become one space; spaces at the ends go.
std::string squeeze(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (isSpace(c)) {
      pending = true;
      continue;
    }
    // A space is written only when another character follows and something precedes it, which
    // drops the runs at both ends: " a \t b " gives "a b".
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// The relaxed form of one header field: lower-case name, unfolded and squeezed value.
std::string relaxedHeader(std::string_view name, std::string_view value) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only CR and LF are removed here; the space or tab that began the continuation line stays and
  // is squeezed next. "Subject" with "A\r\n\tB" becomes "subject:A B".
  std::string unfolded;
  for (char c : value) {
    if (c != '\r' && c != '\n') unfolded += c;
  }
  return lowered + ':' + squeeze(unfolded);
}

// The relaxed form of the body: squeezed lines (trailing spaces dropped), no empty lines at
// the end, every line ended by CRLF; an empty body stays empty.
std::string relaxedBody(std::string_view body) {
  std::string out;
  std::size_t start = 0;
  std::size_t keep = 0;  // length of `out` up to the last non-empty line
  while (start < body.size()) {
    std::size_t end = body.find("\r\n", start);
    const std::size_t next = end == std::string_view::npos ? body.size() : end + 2;
    if (end == std::string_view::npos) end = body.size();
    std::string line(body.substr(start, end - start));
    // Trailing spaces go entirely; inner runs become one space.
    while (!line.empty() && isSpace(line.back())) line.pop_back();
    std::string squeezed;
    bool pending = false;
    for (char c : line) {
      if (isSpace(c)) {
        pending = true;
        continue;
      }
      // Unlike squeeze(), a run at the start of the line is kept as one space, as the relaxed body
      // form demands.
      if (pending) squeezed += ' ';
      pending = false;
      squeezed += c;
    }
    out += squeezed + "\r\n";
    // Empty lines are written but do not move keep, so the resize at the end cuts those that no
    // text follows. "a  b \r\n\r\n" gives "a b\r\n", and a body of blank lines gives an empty
    // text.
    if (!squeezed.empty()) keep = out.size();
    start = next;
  }
  out.resize(keep);
  return out;
}

std::string sha256Base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return mime::base64(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace

DkimKey parseDkimKey(std::string_view pem, std::string& error) {
  // The BIO reads the caller's bytes without copying them, so pem must stay alive until the key is
  // parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) {
    error = "DKIM key unreadable: not a PEM private key without passphrase";
    return nullptr;
  }
  // The signature always announces a=rsa-sha256, so a key of another type is refused here. Until
  // the shared pointer below takes it over, the key has to be freed by hand.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    error = "DKIM key unusable: rsa-sha256 needs an RSA key";
    return nullptr;
  }
  return DkimKey(key, &EVP_PKEY_free);
}

bool DkimSigner::sign(const mime::Composition& composition, const DkimParameters& parameters,
                      const DkimKey& key, std::string& signature, std::string& error) const {
  if (parameters.domain.empty() || parameters.selector.empty()) {
    error = "DKIM domain or selector not set";
    return false;
  }
  if (!key) {
    error = "DKIM key missing";
    return false;
  }
  const std::string identity =
      parameters.identity.empty() ? "@" + parameters.domain : parameters.identity;
  std::string names;
  std::string signedHeaders;
  for (const auto& header : composition.headers) {
    if (!names.empty()) names += ':';
    names += header.name;
    signedHeaders += relaxedHeader(header.name, header.value) + "\r\n";
  }
  // The value ends with an empty b=, the form in which the field takes part in its own signature.
  // The line folds do not affect the result, since relaxedHeader undoes them.
  std::string value = "v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + parameters.domain +
                      "; i=" + identity + "; s=" + parameters.selector +
                      ";\r\n\tt=" + std::to_string(std::time(nullptr)) + "; h=" + names +
                      ";\r\n\tbh=" + sha256Base64(relaxedBody(composition.body)) + ";\r\n\tb=";
  // Last, and without the CRLF that the other fields get: a verifier rebuilds exactly this text,
  // and an extra line end would make the signature fail.
  signedHeaders += relaxedHeader("DKIM-Signature", value);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::size_t length = 0;
  // With a null output buffer the call only reports the largest size the signature can have; the
  // second call signs and sets the real length, to which raw is then cut.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(signedHeaders.data()),
                     signedHeaders.size()) != 1) {
    error = "DKIM signing failed";
    return false;
  }
  std::string raw(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(raw.data()), &length,
                     reinterpret_cast<const unsigned char*>(signedHeaders.data()),
                     signedHeaders.size()) != 1) {
    error = "DKIM signing failed";
    return false;
  }
  raw.resize(length);
  // The signed value is extended, not rebuilt: a second reading of the clock could change t= and
  // no longer match what was signed.
  signature = value + mime::base64(raw);
  return true;
}

}  // namespace velmo::mail
