#pragma once

// A small test client for the simulator's services: one loopback request, the answer's status
// and body read as JSON (discarded when it is not JSON).
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "velmo/simulator/simulator.h"

namespace velmo::simulator::testing {

using Json = nlohmann::ordered_json;

struct Answer {
  bool answered = false;
  int status = 0;
  std::string body;
  Json json;  // discarded when the body is not JSON
  httplib::Headers headers;
};

inline Answer toAnswer(const httplib::Result& r) {
  Answer a;
  if (!r) return a;
  a.answered = true;
  a.status = r->status;
  a.body = r->body;
  a.json = Json::parse(r->body, nullptr, false);
  a.headers = r->headers;
  return a;
}

inline constexpr std::int64_t kNow = 1767639600;  // Monday 5 January 2026, 20:00 Paris

inline Settings testSettings() {
  Settings s;
  s.operatorPort = s.proxyPort = s.searchPort = s.portalPort = 0;
  s.fixedNow = kNow;
  s.logRequests = false;
  s.sampleRecords = false;
  return s;
}

inline std::unique_ptr<Simulator> startOrFail(const Settings& s) {
  std::string error;
  auto sim = Simulator::start(s, error);
  if (!sim) throw std::runtime_error("simulator did not start: " + error);
  return sim;
}

inline httplib::Client clientFor(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10);
  return c;
}

inline Answer get(int port, const std::string& path, const httplib::Headers& headers = {}) {
  auto c = clientFor(port);
  return toAnswer(c.Get(path.c_str(), headers));
}

inline Answer post(int port, const std::string& path, const std::string& body,
                   const httplib::Headers& headers = {}) {
  auto c = clientFor(port);
  return toAnswer(c.Post(path.c_str(), headers, body, "application/json"));
}

inline Answer del(int port, const std::string& path, const httplib::Headers& headers = {}) {
  auto c = clientFor(port);
  return toAnswer(c.Delete(path.c_str(), headers));
}

inline std::string headerOf(const Answer& a, const std::string& name) {
  const auto it = a.headers.find(name);
  return it == a.headers.end() ? std::string() : it->second;
}

// "HH:MM" of a number of minutes after midnight.
inline std::string hhmm(int minutes) {
  std::string s = std::to_string(100 + minutes / 60).substr(1) + ":" +
                  std::to_string(100 + minutes % 60).substr(1);
  return s;
}

// Every character but letters, digits and - _ . ! ~ * ' ( ) escaped, as the page encodes.
inline std::string encodeComponent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) ||
        std::string("-_.!~*'()").find(static_cast<char>(ch)) != std::string::npos) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace velmo::simulator::testing
