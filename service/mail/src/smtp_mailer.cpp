#include "smtp_mailer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "mime.h"

namespace velmo::mail {
namespace {

// curl_global_init is not thread-safe; the first SMTP mailer does it once.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

std::string relayUrl(const MailSettings& settings) {
  std::string host = settings.smtpHost;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = "smtp://" + host + ":" + std::to_string(settings.smtpPort);
  // The URL's path is the name given in EHLO. The sender's domain is a fully qualified name,
  // which relays that check it accept; the machine's own host name often is not.
  const auto at = settings.senderAddress.rfind('@');
  const std::string domain = at == std::string::npos ? "" : settings.senderAddress.substr(at + 1);
  const bool plain = !domain.empty() && domain.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789.-") == std::string::npos;
  if (plain) url += "/" + domain;
  return url;
}

// The relay's last reply line, for telling what a refusal is about.
int keepReply(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* reply = static_cast<std::string*>(user);
  reply->assign(data, std::min<std::size_t>(size, 512));
  while (!reply->empty() && (reply->back() == '\n' || reply->back() == '\r')) reply->pop_back();
  return 0;
}

bool mentions(std::string_view text, std::string_view recipient) {
  if (recipient.empty() || text.size() < recipient.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i + recipient.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < recipient.size() && same; ++k) {
      same = lower(text[i + k]) == lower(recipient[k]);
    }
    if (same) return true;
  }
  return false;
}

// Only a refusal that concerns the recipient is final: a 5xx answer to RCPT TO, or a 5xx whose
// enhanced status is about the address (5.1.x) or whose text names it. Everything else (a
// relay out of quota refusing MAIL FROM, a policy refusal of the message, a refused login, no
// STARTTLS, an untrusted certificate, 4xx, no connection) is ours or the relay's to fix, and
// the same message goes once it is.
SendStatus classify(CURLcode code, long smtpCode, std::string_view error, std::string_view reply,
                    std::string_view recipient) {
  if (code == CURLE_LOGIN_DENIED || code == CURLE_USE_SSL_FAILED) {
    return SendStatus::transientFailure;
  }
  if (smtpCode < 500 || smtpCode >= 600) return SendStatus::transientFailure;
  if (error.find("RCPT") != std::string_view::npos) return SendStatus::permanentFailure;
  if (error.find("MAIL") != std::string_view::npos) return SendStatus::transientFailure;
  const auto space = reply.find(' ');
  const std::string_view text = space == std::string_view::npos ? "" : reply.substr(space + 1);
  if (text.rfind("5.1.", 0) == 0 || mentions(text, recipient)) return SendStatus::permanentFailure;
  return SendStatus::transientFailure;
}

}  // namespace

struct SmtpMailer::Connection {
  Connection() : handle(curl_easy_init()) {}
  ~Connection() {
    if (handle) curl_easy_cleanup(handle);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  CURL* handle;
};

SmtpMailer::SmtpMailer(const MailSettings& settings, Signing signing)
    : settings_(settings), composer_(settings, signing) {
  initCurlOnce();
}

SmtpMailer::~SmtpMailer() = default;

std::unique_ptr<SmtpMailer::Connection> SmtpMailer::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<Connection>();
}

void SmtpMailer::giveBack(std::unique_ptr<Connection> connection) {
  // A burst of concurrent requests may open many connections; only a few stay open afterwards
  // (the rest say QUIT when their handle goes), so an idle service holds little on the relay.
  constexpr std::size_t kMaxIdle = 4;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

SendResult SmtpMailer::send(const Message& message) { return deliver(prepare(message)); }

Prepared SmtpMailer::prepare(const Message& message) {
  Prepared prepared{message, {}, std::nullopt};
  SendResult failure;
  if (!composer_.compose(message, prepared.raw, failure)) prepared.failure = failure;
  return prepared;
}

SendResult SmtpMailer::deliver(const Prepared& prepared) {
  if (prepared.failure) return *prepared.failure;
  const Message& message = prepared.message;
  const std::string& raw = prepared.raw;
  auto connection = take();
  CURL* curl = connection->handle;
  if (!curl) return {SendStatus::transientFailure, "curl could not start"};

  const std::string url = relayUrl(settings_);
  const std::string from = "<" + settings_.senderAddress + ">";
  const std::string to = "<" + message.to + ">";
  curl_slist* recipients = curl_slist_append(nullptr, to.c_str());
  Upload upload{raw};
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_easy_reset(curl);  // keeps the open connection; clears every option of the last send
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!settings_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.smtpUser.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.smtpPassword.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(raw.size()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, keepReply);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);

  const CURLcode code = curl_easy_perform(curl);
  long smtpCode = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &smtpCode);
  // The handle outlives this call: no option may keep pointing at this frame.
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_slist_free_all(recipients);
  giveBack(std::move(connection));

  if (code == CURLE_OK) return {SendStatus::sent, {}};
  std::string reason = curl_easy_strerror(code);
  if (errorBuffer[0] && std::string_view(errorBuffer) != reason) {
    reason += std::string(": ") + errorBuffer;
  }
  if (smtpCode > 0) reason += " (SMTP " + std::to_string(smtpCode) + ")";
  if (!reply.empty() && smtpCode >= 400) reason += ": " + reply;
  return {classify(code, smtpCode, errorBuffer, reply, message.to), mime::printable(reason)};
}

}  // namespace velmo::mail
