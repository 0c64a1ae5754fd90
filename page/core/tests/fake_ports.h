// Fake ports for the core's tests: scripted HTTP (each expected request is checked field by
// field and then answered), an in-memory storage, a hand-moved clock and manual timers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "velmo/core/app.h"
#include "velmo/core/ports.h"
#include "velmo/js/json.h"

namespace velmo::core::test {

using js::Json;

struct Sent {
  std::uint32_t id;
  HttpRequest request;
};

class FakePorts : public Ports {
 public:
  explicit FakePorts(double nowMs) : clock(nowMs) {}
  void httpRequest(std::uint32_t id, const HttpRequest& request) override {
    pending.push_back({id, request});
    sent.push_back(request);
  }
  std::optional<std::string> storageGet(std::string_view key) override {
    auto it = storage.find(std::string(key));
    if (it == storage.end()) return std::nullopt;
    return it->second;
  }
  // A browser whose storage is full or disabled drops writes without a word.
  void storageSet(std::string_view key, std::string_view value) override {
    if (!refuseWrites) storage[std::string(key)] = std::string(value);
  }
  void storageRemove(std::string_view key) override { storage.erase(std::string(key)); }
  void startTimer(std::uint32_t id, double ms) override { timers.push_back({id, ms}); }
  double now() override { return clock; }
  void consoleLine(std::string_view line) override { console.emplace_back(line); }
  std::string pageAddress() override { return address; }
  void replaceHistory(std::string_view url) override { history.emplace_back(url); }
  void scrollIntoView(std::string_view ref) override { scrolls.emplace_back(ref); }
  bool insideHost() override { return host; }
  void publishCurrentApp() override { ++published; }
  void openUrl(std::string_view url) override { opened.emplace_back(url); }

  std::deque<Sent> pending;
  std::vector<HttpRequest> sent;
  std::map<std::string, std::string> storage;
  std::vector<std::pair<std::uint32_t, double>> timers;
  double clock;
  std::vector<std::string> console, history, scrolls, opened;
  std::string address = "https://velmo.test/";
  bool host = false;
  bool refuseWrites = false;
  int published = 0;
};

Settings testSettings();

// The items of `list` at the positions `positions` names (a position out of range is a failure).
Json at(const Json& list, const Json& positions);

// Milliseconds of a Paris wall-clock text such as "2026-01-05 21:00".
double parisMs(std::string_view text);
// The same instant in seconds, as the operator's tasks carry it.
std::int64_t parisSeconds(std::string_view text);

// The night slot's label and tomorrow's night (2026-01-06 19:00 Paris) in seconds.
inline const std::string kNight = "19:00 \u2013 01:00";
constexpr std::int64_t k0106At19 = 1767722400;

// The app under test with its fake ports, driven through the same entry points as the page.
class Harness {
 public:
  explicit Harness(double nowMs = parisMs("2026-01-05 10:00"));
  FakePorts ports;
  App app;

  // The current snapshot, parsed.
  Json snap() const;

  // The oldest request not yet answered to that method and address (or else the oldest of all)
  // must be exactly `expected`; returns its id.
  std::uint32_t expect(const HttpRequest& expected);
  // Checks the oldest pending request and answers it.
  void answer(const HttpRequest& expected, std::string_view body, int status = 200);
  void fail(const HttpRequest& expected, std::string_view reason = "network down");
  // Answers the oldest pending request whatever it is.
  HttpRequest answerNext(std::string_view body, int status = 200);
  // Answers every programme search, also those its answers start.
  void answerSearches(std::string_view body = R"({"success":false})");
  // Fires the timers started so far that are due within `withinMs` (the pauses of an
  // execution), leaving the longer ones (request time-outs) running.
  void fireTimers(double withinMs = 10000);
  // Fires every timer started so far, time-outs included.
  void fireAllTimers();

  // Start-up with one profile and a small line-up, both answered; leaves nothing pending.
  void startLoggedIn(
      std::string_view profilesJson = R"([{"id":"p1","username":"Léa","url":"u/%d"}])");
  void choose(int channelIndex, std::string_view iso, std::string_view slot);
  // Start-up, then TF1's night slot of 6 January answered with `entries` ("id", start, end in
  // Paris time), then the programmes `clicks` names chosen.
  void chooseInTheNight(
      const std::vector<std::tuple<std::string, std::string, std::string>>& entries,
      const std::vector<std::string>& clicks);
  // One-off booking of the programmes chosen: the margins dialog, the searches it starts
  // answered with nothing found, the quota answered; leaves the quota dialog shown.
  void bookOneOff();
};

// The operator answers and requests used across the tests.
HttpRequest loginReq();
HttpRequest servicePlanReq();
std::string loginOk(std::string_view profilesJson);
std::string servicePlanOk();  // TF1 (id 1, number 1), FRANCE 2 (id "2", 2), ARTE (id 7, 7)
HttpRequest guideReq(std::string_view channelId, std::int64_t ts, std::string_view profile = "p1");
std::string guideAddress(std::string_view channelId, std::int64_t ts);
// The page's address carrying `payload` as a renew link.
std::string renewAddress(std::string_view payload);
HttpRequest quotaReq();
// A recording's creation for profile p1 with the rights token "RT".
HttpRequest createReq(const std::string& body);
HttpRequest rightsReq();
HttpRequest myListReq();
std::string quotaOk();  // 1h used, 100h free
// The user's list with no recording (what a recurring plan is checked against).
std::string myListEmpty();
// A guide answer of programmes "id:start:end:title" (Paris wall-clock starts and ends).
std::string guideOk(const std::vector<std::tuple<std::string, std::string, std::string>>& entries);

}  // namespace velmo::core::test
