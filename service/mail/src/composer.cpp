/*
 * Checks both addresses, builds the header fields and the base64 body, has the signer sign them
 * and serialises the result. The private key is read and parsed at the first signed message, then
 * shared by later ones under keyMutex_. Each failure is sorted by whose fault it is: a bad
 * recipient is permanent, while a bad sender, key or DKIM setting is transient, so that the caller
 * can keep the message.
 */
#include "composer.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "mime.h"

namespace velmo::mail {
namespace {

SendResult permanent(std::string reason) {
  return {SendStatus::permanentFailure, std::move(reason)};
}

// A fault of our own settings (key, sender, DKIM names): the message is fine and can go later.
SendResult ours(std::string reason) { return {SendStatus::transientFailure, std::move(reason)}; }

// The key stays in memory only for the signing, and is wiped afterwards.
class KeyBuffer {
 public:
  // Runs on each way out of Composer::key, a failed parse included.
  ~KeyBuffer() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

bool readKey(const std::string& path, KeyBuffer& key, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "DKIM key file unreadable: " + mime::printable(path) + ": " + std::strerror(errno);
    return false;
  }
  // Read in place (no stream buffer keeps a copy of the key).
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  in.seekg(0, std::ios::beg);
  // A failed tellg gives -1 and leaves the text empty, as do an empty file and one of 1 MiB or
  // more; all end in the error below. The single resize on an empty string means the key is not
  // left behind in an outgrown buffer.
  if (size > 0 && size < (1 << 20)) {
    key.text.resize(static_cast<std::size_t>(size));
    in.read(key.text.data(), size);
    if (!in) key.text.clear();
  }
  if (key.text.empty()) {
    error = "DKIM key file empty: " + mime::printable(path);
    return false;
  }
  return true;
}

std::string domainOf(const std::string& address) {
  const auto at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

}  // namespace

Composer::Composer(const MailSettings& settings, Signing signing)
    : settings_(settings), signing_(signing) {}

DkimKey Composer::key(std::string& error) const {
  std::lock_guard lock(keyMutex_);
  // Only a success is kept: after a failure key_ is still null, so the next message reads the file
  // again and finds a key repaired meanwhile. The lock covers reading and parsing, so simultaneous
  // first messages parse once; signing happens after it is released.
  if (key_) return key_;
  KeyBuffer text;
  if (!readKey(settings_.dkimKeyFile, text, error)) return nullptr;
  key_ = parseDkimKey(text.text, error);
  return key_;
}

bool Composer::compose(const Message& message, std::string& raw, SendResult& failure) const {
  // The recipient is tested before our own settings, so a bad one is reported as permanent even
  // when the sender is wrong too.
  if (!mime::isValidAddress(message.to)) {
    failure = permanent("Invalid address: (to): " + mime::printable(message.to));
    return false;
  }
  if (!mime::isValidAddress(settings_.senderAddress)) {
    failure = ours("Invalid address: (from): " + mime::printable(settings_.senderAddress));
    return false;
  }

  const std::string idDomain =
      settings_.dkimDomain.empty() ? domainOf(settings_.senderAddress) : settings_.dkimDomain;
  mime::Composition composition;
  // The signer lists and signs the fields in this order. The subject is told that "Subject: "
  // already takes 9 columns of its first line.
  composition.headers = {
      {"Date", mime::rfc5322Date(std::time(nullptr))},
      {"To", "<" + message.to + ">"},
      {"From", mime::mailbox(settings_.senderName, settings_.senderAddress)},
      {"Reply-To", mime::mailbox(settings_.senderName, settings_.senderAddress)},
      {"Subject", mime::encodeHeaderText(message.subject, std::string_view("Subject: ").size())},
      {"Message-ID", "<" + mime::randomHex(16) + "@" + idDomain + ">"},
      {"MIME-Version", "1.0"},
      {"Content-Type", "text/html; charset=UTF-8"},
      {"Content-Transfer-Encoding", "base64"},
  };
  composition.body = mime::base64(message.html, 76);
  if (signing_ == Signing::none) {
    raw = mime::serialize(composition);
    return true;
  }

  std::string error;
  DkimKey parsed = key(error);
  if (!parsed) {
    failure = ours(std::move(error));
    return false;
  }
  std::string signature;
  const DkimParameters parameters{settings_.dkimDomain, settings_.dkimSelector,
                                  settings_.dkimIdentity};
  if (!signer_.sign(composition, parameters, parsed, signature, error)) {
    failure = ours(std::move(error));
    return false;
  }
  // Added after signing, because sign() covers every field it finds in the composition and a
  // signature cannot cover its own finished value.
  composition.headers.insert(composition.headers.begin(), {"DKIM-Signature", signature});
  raw = mime::serialize(composition);
  return true;
}

}  // namespace velmo::mail
