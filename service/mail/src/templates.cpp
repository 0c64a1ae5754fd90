#include "velmo/mail/templates.h"

#include "embedded_templates.h"

namespace velmo::mail {
namespace {

constexpr std::string_view kVerificationSubject = "Vérification de l'email : ";
constexpr std::string_view kReminderSubject = "Rappel d'enregistrement sur OQEE";
constexpr std::string_view kErrorReportSubject = "VELMO Erreur";

std::string siteRoot(const SiteSettings& site) {
  std::string root = site.siteUrl;
  if (root.empty() || root.back() != '/') root.push_back('/');
  return root;
}

// "https://velmo.example:8443/x" → "velmo.example"
std::string hostName(const std::string& url) {
  std::string_view rest(url);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// An attribute value between double quotes: the text escape plus the quote itself.
std::string htmlEscapeAttribute(std::string_view text) {
  std::string out;
  for (char ch : htmlEscapeText(text)) {
    if (ch == '"') {
      out += "&quot;";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> siteValues(const SiteSettings& site) {
  const std::string root = siteRoot(site);
  const std::string name = site.siteName.empty() ? hostName(root) : site.siteName;
  return {{"site_url", htmlEscapeAttribute(root)}, {"site_name", htmlEscapeText(name)}};
}

}  // namespace

std::string htmlEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

std::string fillTemplate(std::string_view html,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  out.reserve(html.size() + 256);
  std::size_t i = 0;
  while (i < html.size()) {
    const auto open = html.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(html.substr(i, open - i));
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (html.compare(open + 1, key.size(), key) == 0 && open + 1 + key.size() < html.size() &&
          html[open + 1 + key.size()] == '}') {
        out += value;
        i = open + key.size() + 2;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back('{');
      i = open + 1;
    }
  }
  if (i < html.size()) out.append(html.substr(i));
  return out;
}

Message verificationEmail(const std::string& to, const std::string& code,
                          const SiteSettings& site) {
  auto values = siteValues(site);
  // Codes are drawn from [0-9A-Z]; the escape only matters if that ever changes.
  values.emplace_back("code", htmlEscapeText(code));
  return {to, std::string(kVerificationSubject) + code,
          fillTemplate(embeddedTemplate("check_email"), values)};
}

Message reminderEmail(const std::string& to, const std::string& title, const std::string& linkValue,
                      const SiteSettings& site) {
  auto values = siteValues(site);
  // A well-formed link value (percent-encoded base64) has nothing to escape; anything else
  // still cannot leave the href attribute.
  values.emplace_back("data", htmlEscapeAttribute(linkValue));
  values.emplace_back("titre", htmlEscapeText(title));
  return {to, std::string(kReminderSubject),
          fillTemplate(embeddedTemplate("reminder_email"), values)};
}

Message errorReportEmail(const std::string& developerAddress, const std::string& requestBody) {
  // A stranger writes this body and our key signs the message: inside <pre> and escaped,
  // nothing of it can render as markup, load a picture or turn into a link.
  std::string_view shown(requestBody);
  if (shown.size() > kErrorReportLimit) {
    shown = shown.substr(0, kErrorReportLimit);
    // Never cut inside a UTF-8 sequence: a last sequence that the limit cut short goes whole.
    std::size_t lead = shown.size();
    while (lead > 0 && shown.size() - lead < 4 &&
           (static_cast<unsigned char>(shown[lead - 1]) & 0xC0) == 0x80) {
      --lead;
    }
    if (lead > 0) {
      const auto first = static_cast<unsigned char>(shown[lead - 1]);
      const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (lead - 1 + length > shown.size()) shown = shown.substr(0, lead - 1);
    }
  }
  std::string html = "<pre style=\"white-space:pre-wrap\">" + htmlEscapeText(shown) + "</pre>";
  if (shown.size() < requestBody.size()) {
    html += "<p>(" + std::to_string(requestBody.size() - shown.size()) +
            " octets de plus non repris)</p>";
  }
  return {developerAddress, std::string(kErrorReportSubject), std::move(html)};
}

}  // namespace velmo::mail
