// The operator's web portal, as far as the page links to it, and the pictures that the other
// services' answers point at (drawn here as small SVG files).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "velmo/simulator/http_support.h"
#include "velmo/simulator/lineup.h"
#include "velmo/simulator/services.h"
#include "velmo/simulator/settings.h"

namespace velmo::simulator {
namespace {

// "ID:SOURCE_ID", two diffusion identifiers.
std::optional<std::pair<std::int64_t, std::int64_t>> parseRerun(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 18 || text.size() - colon - 1 > 18 ||
      text.size() == colon + 1)
    return std::nullopt;
  std::int64_t ids[2] = {0, 0};
  const std::string parts[2] = {text.substr(0, colon), text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    for (const char ch : parts[i]) {
      if (ch < '0' || ch > '9') return std::nullopt;
      ids[i] = ids[i] * 10 + (ch - '0');
    }
  }
  return std::pair{ids[0], ids[1]};
}

std::string escapeXml(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string colourFor(const std::string& key) {
  std::uint32_t h = 2166136261u;
  for (unsigned char ch : key) h = (h ^ ch) * 16777619u;
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", 40 + (h & 0x7f), 40 + ((h >> 8) & 0x7f),
                40 + ((h >> 16) & 0x7f));
  return buf;
}

// First characters of a UTF-8 text, never cutting a character in two.
std::string initials(const std::string& s, std::size_t characters) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < characters;) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xf0)
      len = 4;
    else if (c >= 0xe0)
      len = 3;
    else if (c >= 0xc0)
      len = 2;
    if (i + len > s.size()) break;
    if (s[i] != ' ') {
      out.append(s, i, len);
      ++count;
    }
    i += len;
  }
  return out;
}

void sendSvg(httplib::Response& res, const std::string& colour, const std::string& text) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 160 90\">"
      "<rect width=\"160\" height=\"90\" rx=\"10\" fill=\"" +
      colour +
      "\"/>"
      "<text x=\"80\" y=\"56\" font-family=\"sans-serif\" font-size=\"30\" font-weight=\"bold\" "
      "text-anchor=\"middle\" fill=\"#ffffff\">" +
      escapeXml(text) + "</text></svg>";
  res.set_header("Cache-Control", "public, max-age=86400");
  res.set_content(svg, "image/svg+xml");
}

void sendPage(httplib::Response& res, const std::string& title, const std::string& body) {
  res.set_content("<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>" +
                      escapeXml(title) + "</title></head><body><h1>" + escapeXml(title) +
                      "</h1><p>" + escapeXml(body) +
                      "</p><p><a href=\"/\">Accueil</a> · "
                      "<a href=\"/my_list/records\">Mes enregistrements</a></p></body></html>",
                  "text/html; charset=utf-8");
}

}  // namespace

void registerPortal(httplib::Server& server, Context& context) {
  Context& c = context;
  if (c.settings.control) {
    // Lets a browser test move the simulator's clock (recordings then change groups) without
    // a restart. Off unless asked for: it changes what every client sees.
    server.Get("/_simulator/now", [&c](const httplib::Request&, httplib::Response& res) {
      sendJson(res, 200, {{"success", true}, {"now", c.clock.now()}});
    });
    server.Post("/_simulator/now", [&c](const httplib::Request& req, httplib::Response& res) {
      const auto now = parseNow(req.body);
      if (!now) {
        sendError(res, 400, "invalid_now", "expected seconds since the epoch or YYYY-MM-DDTHH:MMZ");
        return;
      }
      c.clock.setFixed(*now);
      sendJson(res, 200, {{"success", true}, {"now", *now}});
    });
    server.Post("/_simulator/move", [&c](const httplib::Request& req, httplib::Response& res) {
      const auto move = parseMove(req.body);
      if (!move) {
        sendError(res, 400, "invalid_move",
                  "expected DIFFUSION_ID:SECONDS with 0 < |SECONDS| <= 21600");
        return;
      }
      const auto moved = c.guide.move(move->diffusionId, move->shiftSeconds);
      if (!moved) {
        sendError(res, 404, "unknown_broadcast", "no such broadcast, or it was already moved");
        return;
      }
      sendJson(res, 200,
               {{"success", true},
                {"diffusion_id", moved->id},
                {"title", moved->title},
                {"start", moved->start},
                {"end", moved->end}});
    });
    // "ID:SOURCE_ID": broadcast ID airs the episode of broadcast SOURCE_ID again.
    server.Post("/_simulator/rerun", [&c](const httplib::Request& req, httplib::Response& res) {
      const auto pair = parseRerun(req.body);
      const auto aired = pair ? c.guide.rerun(pair->first, pair->second) : std::nullopt;
      if (!aired) {
        sendError(res, 400, "invalid_rerun",
                  "expected DIFFUSION_ID:SOURCE_ID, two broadcasts of one series on one channel");
        return;
      }
      sendJson(res, 200, {{"success", true}, {"diffusion_id", aired->id}, {"title", aired->title}});
    });
  }
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    sendPage(res, "Free TV (simulateur)", "Portail web simulé de l'opérateur.");
  });
  server.Get("/my_list/records", [](const httplib::Request&, httplib::Response& res) {
    sendPage(res, "Mes enregistrements", "La liste des enregistrements du foyer.");
  });
  server.Get("/record/([0-9]{1,18})/play", [](const httplib::Request& req, httplib::Response& res) {
    sendPage(res, "Lecture de l'enregistrement " + req.matches[1].str(),
             "La lecture commencerait ici.");
  });
  server.Get("/img/avatar/([0-9]{1,2})/([0-9]{1,4})",
             [&c](const httplib::Request& req, httplib::Response& res) {
               const auto i = std::stoul(req.matches[1].str());
               if (i >= c.profiles.size()) {
                 sendError(res, 404, "not_found", "no such picture");
                 return;
               }
               sendSvg(res, c.profiles[i].avatarColor, initials(c.profiles[i].username, 1));
             });
  server.Get("/img/channel/([^/]{1,64})/(light|dark)/([0-9]{1,4})",
             [](const httplib::Request& req, httplib::Response& res) {
               const Channel* ch = findChannelById(req.matches[1].str());
               if (ch == nullptr) {
                 sendError(res, 404, "not_found", "no such picture");
                 return;
               }
               sendSvg(res, colourFor(ch->id), initials(ch->name, 4));
             });
  server.Get("/img/programme/([0-9]{1,18})/([0-9]{1,4})",
             [&c](const httplib::Request& req, httplib::Response& res) {
               const auto b = c.guide.find(std::stoll(req.matches[1].str()));
               if (!b) {
                 sendError(res, 404, "not_found", "no such picture");
                 return;
               }
               sendSvg(res, colourFor(b->title), initials(b->title, 3));
             });
}

}  // namespace velmo::simulator
