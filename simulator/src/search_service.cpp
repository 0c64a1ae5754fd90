// The programme-search service: GET /api/?channel=&searchType=same&search=&after=&before=.
#include "velmo/simulator/http_support.h"
#include "velmo/simulator/search.h"
#include "velmo/simulator/services.h"

namespace velmo::simulator {
namespace {

void search(Context& c, const httplib::Request& req, httplib::Response& res) {
  for (const char* key : {"channel", "searchType", "search", "after", "before"}) {
    if (!req.has_param(key)) {
      sendJson(res, 200, {{"success", false}, {"error", std::string("missing ") + key}});
      return;
    }
  }
  const SearchAnswer a =
      searchSame(c.guide, c.clock.now(), c.settings.searchDays, req.get_param_value("channel"),
                 req.get_param_value("searchType"), req.get_param_value("search"),
                 req.get_param_value("after"), req.get_param_value("before"));
  if (!a.success) {
    sendJson(res, 200, {{"success", false}, {"error", a.error}});
    return;
  }
  Json guide = Json::array();
  for (const auto& b : a.guide) {
    guide.push_back({{"title", b.title},
                     {"startFormatted", parisDateTimeText(b.start)},
                     {"endFormatted", parisDateTimeText(b.end)},
                     {"startTimestamp", b.start * 1000},
                     {"endTimestamp", b.end * 1000},
                     {"channel", b.channel->name}});
  }
  sendJson(res, 200,
           {{"success", true}, {"guide", guide}, {"untilTimestamp", a.untilSeconds * 1000}});
}

}  // namespace

void registerProgrammeSearch(httplib::Server& server, Context& context) {
  Context& c = context;
  server.Get("/api/?",
             [&c](const httplib::Request& req, httplib::Response& res) { search(c, req, res); });
}

}  // namespace velmo::simulator
