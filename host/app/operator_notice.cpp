#include "app/operator_notice.h"

namespace velmo::host {
namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a&<"
// becomes "a&amp;&lt;". Bytes of multi-byte UTF-8 characters fall to the default case and pass
// unchanged.
std::string escapeHtml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> unreachableOperatorNotice(const std::vector<std::string>& sites) {
  std::string listed;
  for (const auto& site : sites) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (site.rfind("https://", 0) == 0) continue;
    listed += "<li><code>" + escapeHtml(site) + "</code></li>";
  }
  // Start-up takes nothing as the signal to serve the normal page.
  if (listed.empty()) return std::nullopt;
  // The list is the only variable part of the page and is already escaped; the rest is fixed
  // markup.
  return "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\">"
         "<title>velmo \u2013 op\u00e9rateur injoignable</title><style>"
         "body{font-family:sans-serif;max-width:46em;margin:3em auto;padding:0 1.5em;"
         "color:#1c2a4a;line-height:1.5}h1{font-size:1.4em}code{background:#eef1f8;"
         "padding:0 .3em;border-radius:3px}</style></head><body>"
         "<h1 id=\"operator-notice\">velmo ne peut pas joindre l\u2019op\u00e9rateur</h1>"
         "<p>Les r\u00e9glages de la page nomment des adresses en HTTP simple\u00a0:</p><ul>" +
         listed +
         "</ul><p>La fen\u00eatre de velmo ne transmet ses requ\u00eates qu\u2019en HTTPS, "
         "certificats v\u00e9rifi\u00e9s\u00a0: elle les refuserait toutes.</p>"
         "<p>Pour essayer velmo avec le simulateur, lancez <code>scripts/run.sh --desktop</code>, "
         "qui ouvre la fen\u00eatre avec des r\u00e9glages HTTPS. Sinon, nommez un fichier de "
         "r\u00e9glages aux adresses HTTPS dans la variable <code>VELMO_HOST_PAGE_SETTINGS</code>."
         "</p></body></html>";
}

}  // namespace velmo::host
