// The service's e-mails, composed from the HTML templates of service/emails/ (embedded in the
// binary at build time, so the program needs no path to find them).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmo/mail/mailer.h"

namespace velmo::mail {

struct SiteSettings {
  // The companion site's root address, e.g. "https://velmo.example/"; a missing final "/" is
  // added. The logo is read from siteUrl + "long_logo.png", renew links are siteUrl + "?renew=".
  std::string siteUrl;
  // The link text naming the site; empty means the host name taken from siteUrl.
  std::string siteName;
};

// "&" → "&amp;", "<" → "&lt;", ">" → "&gt;"; quotes stay as they are.
std::string htmlEscapeText(std::string_view text);

// Replaces every "{name}" of `values` in one pass: an inserted value is never searched again.
std::string fillTemplate(std::string_view html,
                         const std::vector<std::pair<std::string, std::string>>& values);

// Subject "Vérification de l'email : " + code; the code in the document title and the body.
Message verificationEmail(const std::string& to, const std::string& code, const SiteSettings& site);

// Subject "Rappel d'enregistrement sur OQEE". `title` is the programme's title as stored (plain
// text: it is HTML-escaped here); `linkValue` is the renew link's value, already
// percent-encoded base64, put after "?renew=".
Message reminderEmail(const std::string& to, const std::string& title, const std::string& linkValue,
                      const SiteSettings& site);

// The part of a posted body that an error report carries; the rest is only counted.
inline constexpr std::size_t kErrorReportLimit = 64 * 1024;

// Subject "VELMO Erreur"; the body is the posted request body, byte for byte up to
// kErrorReportLimit, HTML-escaped inside <pre>.
Message errorReportEmail(const std::string& developerAddress, const std::string& requestBody);

}  // namespace velmo::mail
