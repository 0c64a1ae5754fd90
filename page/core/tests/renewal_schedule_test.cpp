// The switch of « Mes séries » that registers velmo-renew's daily run: it shows what the host
// read back, never what the user merely asked for, and asks the host one change at a time.
#include <gtest/gtest.h>

#include "fake_ports.h"

namespace velmo::core::test {
namespace {

Json schedule(const Harness& h) { return h.snap().at("renewalSchedule"); }

void read(Harness& h, const Json& state) {
  h.app.command("renewalScheduleRead", js::dumpJson(Json::object({{"state", state}})));
}

void set(Harness& h, const Json& enabled, const Json& time) {
  h.app.command("setRenewalSchedule",
                js::dumpJson(Json::object({{"enabled", enabled}, {"time", time}})));
}

Json offAt(const std::string& time) {
  return Json::object({{"available", true},
                       {"enabled", false},
                       {"time", time},
                       {"nextRun", nullptr},
                       {"nextRunAt", nullptr}});
}

// 6 January 2026, 07:30 in Paris.
constexpr std::int64_t k0106At0730 = 1767681000;

TEST(RenewalSchedule, HiddenUntilTheHostAnswersAndNothingIsAskedOfIt) {
  Harness h;
  h.startLoggedIn();
  EXPECT_FALSE(schedule(h).at("shown").get<bool>());
  set(h, true, "07:30");  // a stale click on a page without the host's switch
  EXPECT_TRUE(schedule(h).at("request").is_null());
}

TEST(RenewalSchedule, TheStateSentenceIsWhatTheHostReadBack) {
  Harness h;
  h.startLoggedIn();
  read(h, offAt("06:15"));
  EXPECT_TRUE(schedule(h).at("shown").get<bool>());
  EXPECT_EQ(schedule(h).at("state"), "désactivé");
  EXPECT_EQ(schedule(h).at("time"), "06:15");
  read(
      h,
      Json::object(
          {{"available", true}, {"enabled", true}, {"time", "07:30"}, {"nextRunAt", k0106At0730}}));
  EXPECT_EQ(schedule(h).at("state"), "activé — prochain passage : mardi 6 janvier 2026 à 07:30");
  // On with no next run known (a timer the system has not armed yet).
  read(h, Json::object(
              {{"available", true}, {"enabled", true}, {"time", "07:30"}, {"nextRunAt", nullptr}}));
  EXPECT_EQ(schedule(h).at("state"), "activé");
}

TEST(RenewalSchedule, OddAnswersOfTheHostShowNothingFalse) {
  struct Case {
    const char* name;
    Json answer;
    bool enabled;
    std::string time;
  };
  const std::vector<Case> cases = {
      {"enabled as text", Json::object({{"available", true}, {"enabled", "true"}}), false, "07:30"},
      {"time out of range", Json::object({{"available", true}, {"time", "25:99"}}), false, "07:30"},
      {"time of another shape", Json::object({{"available", true}, {"time", "7h30"}}), false,
       "07:30"},
      {"next run absurd",
       Json::object({{"available", true}, {"enabled", true}, {"nextRunAt", 1e30}}), true, "07:30"},
      {"not an object", Json::array({1, 2}), false, "07:30"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.startLoggedIn();
    read(h, c.answer);
    EXPECT_EQ(schedule(h).at("enabled").get<bool>(), c.enabled) << c.name;
    EXPECT_EQ(schedule(h).at("time"), c.time) << c.name;
    if (c.enabled) EXPECT_EQ(schedule(h).at("state"), "activé") << c.name;
  }
}

TEST(RenewalSchedule, ABuildThatCannotRenewSaysWhyAndAsksNothing) {
  Harness h;
  h.startLoggedIn();
  read(h, Json::object({{"available", false}, {"reason", "construite sans les adresses"}}));
  EXPECT_TRUE(schedule(h).at("shown").get<bool>());
  EXPECT_FALSE(schedule(h).at("available").get<bool>());
  EXPECT_EQ(schedule(h).at("reason"), "construite sans les adresses");
  set(h, true, "07:30");
  EXPECT_TRUE(schedule(h).at("request").is_null());
}

TEST(RenewalSchedule, OneChangeAtATimeAndARefusalLeavesTheSwitchAsTheSystemHoldsIt) {
  Harness h;
  h.startLoggedIn();
  read(h, offAt("07:30"));
  set(h, true, "06:45");
  Json s = schedule(h);
  ASSERT_FALSE(s.at("request").is_null());
  EXPECT_TRUE(s.at("request").at("enabled").get<bool>());
  EXPECT_EQ(s.at("request").at("time"), "06:45");
  EXPECT_TRUE(s.at("busy").get<bool>());
  EXPECT_FALSE(s.at("enabled").get<bool>());  // not on until the host says so
  const int first = s.at("request").at("sequence").get<int>();

  set(h, false, "06:45");  // a second click while the first is on its way
  EXPECT_EQ(schedule(h).at("request").at("sequence").get<int>(), first);

  h.app.command("renewalScheduleTaken", js::dumpJson(Json::object({{"sequence", first}})));
  EXPECT_TRUE(schedule(h).at("request").is_null());
  // The host refused; the glue read the state back (still off), then told the reason.
  read(h, offAt("07:30"));
  h.app.command("renewalScheduleFailed",
                js::dumpJson(Json::object({{"reason", "le gestionnaire a refusé"}})));
  s = schedule(h);
  EXPECT_FALSE(s.at("enabled").get<bool>());
  EXPECT_FALSE(s.at("busy").get<bool>());
  EXPECT_EQ(s.at("error"), "le gestionnaire a refusé");
  EXPECT_EQ(s.at("state"), "désactivé");
}

TEST(RenewalSchedule, TheTimeFieldRefusesWhatIsNotATimeAndMovesAnActiveRun) {
  Harness h;
  h.startLoggedIn();
  read(h, offAt("07:30"));
  for (const char* bad : {"25:00", "07:60", "7:30", "07:30:00", "", "ab:cd", "０７:３０"}) {
    set(h, true, bad);
    EXPECT_TRUE(schedule(h).at("request").is_null()) << bad;
    EXPECT_NE(schedule(h).at("error"), "") << bad;
  }
  // Off: a new time is only remembered.
  set(h, false, "21:05");
  EXPECT_TRUE(schedule(h).at("request").is_null());
  EXPECT_EQ(schedule(h).at("time"), "21:05");
  EXPECT_EQ(schedule(h).at("error"), "");
  // On: a new time is a change for the host.
  read(h, Json::object({{"available", true}, {"enabled", true}, {"time", "21:05"}}));
  set(h, true, "21:05");
  EXPECT_TRUE(schedule(h).at("request").is_null());  // nothing changed
  set(h, true, "22:10");
  EXPECT_EQ(schedule(h).at("request").at("time"), "22:10");
}

}  // namespace
}  // namespace velmo::core::test
