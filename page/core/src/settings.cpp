// The page's settings, read from the JSON its glue hands over.
#include "core.h"

namespace velmo::core {

// Starts from the defaults of Settings and overwrites only what the JSON supplies, so text that
// doesn't parse, or whose top level is not an object, gives plain defaults.
Settings settingsFromJson(std::string_view json) {
  Settings s;
  auto parsed = js::parseJson(json);
  if (!parsed || !parsed->is_object()) return s;
  auto read = [&](const char* key, std::string& into) {
    if (auto text = js::textAt(js::member(*parsed, key))) into = *text;
  };
  read("operatorApiBase", s.operatorApiBase);
  read("proxyAddress", s.proxyAddress);
  read("programmeSearchAddress", s.programmeSearchAddress);
  read("serviceEndpoint", s.serviceEndpoint);
  read("companionSite", s.companionSite);
  read("publicPageAddress", s.publicPageAddress);
  read("portalAddress", s.portalAddress);
  read("contactAddress", s.contactAddress);
  read("authorCredit", s.authorCredit);
  read("authorSite", s.authorSite);
  read("devServerPrefix", s.devServerPrefix);
  // Zero is accepted; a negative number, such as -1, leaves the default timeout in place.
  if (auto ms = js::numberAt(js::member(*parsed, "requestTimeoutMs")); ms && *ms >= 0)
    s.requestTimeoutMs = *ms;
  return s;
}

}  // namespace velmo::core
