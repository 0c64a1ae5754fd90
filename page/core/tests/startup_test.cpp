// Start-up: the two loads, their one-day caches, the stored e-mail, the development hook, the
// update check inside the host and the renew trigger.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_ports.h"

namespace velmo::core::test {
namespace {

TEST(Startup, LogsInAndLoadsTheLineUpTogetherThenStoresBoth) {
  Harness h;
  h.ports.storage["velmo_email"] = "lea@example.test";
  h.ports.storage["velmo_code"] = "AB12";
  h.app.start();
  // Both requests leave in the same event; e-mail and code are there before any answer.
  ASSERT_EQ(h.ports.pending.size(), 2u);
  EXPECT_EQ(h.snap()["email"], "lea@example.test");
  EXPECT_EQ(h.snap()["code"], "AB12");
  EXPECT_EQ(h.snap()["selectedProfileIndex"], -1);

  h.answer(loginReq(), loginOk(R"([{"id":"p1","username":"Léa","url":"https://i/%d.png"}])"));
  h.answer(servicePlanReq(), servicePlanOk());

  Json s = h.snap();
  EXPECT_EQ(s["selectedProfileIndex"], 0);  // the only profile is chosen
  EXPECT_EQ(s["selectedProfile"]["icon"], "https://i/50.png");
  EXPECT_EQ(s["oqee"]["hasToken"], true);
  EXPECT_EQ(s["oqee"]["channels"].size(), 3u);
  EXPECT_EQ(h.ports.storage["oqee_token"], "TOKEN");
  EXPECT_EQ(h.ports.storage["oqee_profiles"],
            R"([{"id":"p1","username":"Léa","url":"https://i/%d.png","icon":"https://i/50.png"}])");
  const std::string nowText = std::to_string(static_cast<std::int64_t>(h.ports.clock));
  EXPECT_EQ(h.ports.storage["oqee_lastUpdate"], nowText);
  EXPECT_EQ(h.ports.storage["oqee_channels_lastUpdate"], nowText);
  EXPECT_EQ(
      h.ports.storage["oqee_channels"],
      R"([{"id":1,"name":"TF1","nameLowerCase":"tf1","icon":"https://img/tf1_148","number":1,"index":0},)"
      R"({"id":"2","name":"France 2","nameLowerCase":"france 2","icon":"https://img/f2_148","number":2,"index":1},)"
      R"({"id":7,"name":"Arte","nameLowerCase":"arte","icon":"https://img/arte_148","number":7,"index":2}])");
  ASSERT_EQ(h.ports.console.size(), 1u);
  EXPECT_EQ(
      h.ports.console[0].rfind("Missing channels: CARTOONITO | 6TER | AB1 | ACTION | BEIN", 0), 0u);
  EXPECT_TRUE(h.ports.pending.empty());
}

// The stored login and line-up last one day of the local calendar, and a stamp in the future (a
// clock moved back, a forged value) does not keep them fresh until then.
TEST(Startup, CachesLastOneLocalDay) {
  struct Row {
    double ageHours;
    bool cached;
  } rows[] = {{23, true}, {25, false}, {0, true}, {-0.01, false}, {-24 * 365, false}};
  for (auto row : rows) {
    Harness h(parisMs("2026-01-15 10:00"));
    const std::string at =
        std::to_string(static_cast<std::int64_t>(h.ports.clock - row.ageHours * 3600e3));
    h.ports.storage = {
        {"oqee_lastUpdate", at},
        {"oqee_token", "OLD"},
        {"oqee_profiles", R"([{"id":3,"username":"A"},{"id":4,"username":"B"}])"},
        {"oqee_channels_lastUpdate", at},
        {"oqee_channels",
         R"([{"id":1,"name":"TF1","nameLowerCase":"tf1","icon":"i","number":1,"index":0}])"}};
    h.app.start();
    EXPECT_EQ(h.ports.sent.size(), row.cached ? 0u : 2u) << row.ageHours;
    if (row.cached) {
      Json s = h.snap();
      EXPECT_EQ(s["oqee"]["profiles"].size(), 2u);
      EXPECT_EQ(s["selectedProfileIndex"], -1);      // two profiles: nothing chosen
      EXPECT_EQ(s["oqee"]["profiles"][0]["id"], 3);  // the number stays a number
      EXPECT_EQ(s["oqee"]["channels"].size(), 1u);
    }
  }
}

// A stored value that cannot be read is not trusted: the page asks the operator again.
TEST(Startup, DamagedStoredValuesLeadToAFreshLoad) {
  struct Row {
    const char* key;
    const char* value;
    std::size_t requests;
  } rows[] = {
      {"oqee_lastUpdate", "soon", 2},   {"oqee_lastUpdate", "", 2},
      {"oqee_profiles", "{", 1},        {"oqee_profiles", R"([{"name":"no id"}])", 1},
      {"oqee_profiles", "\xff\xfe", 1}, {"oqee_channels", R"([{"id":1}])", 1},
      {"oqee_channels", "[[[[[[[[", 1},
  };
  for (auto row : rows) {
    Harness h;
    const std::string fresh = std::to_string(static_cast<std::int64_t>(h.ports.clock - 3600e3));
    h.ports.storage = {
        {"oqee_lastUpdate", fresh},
        {"oqee_token", "OLD"},
        {"oqee_profiles", R"([{"id":3}])"},
        {"oqee_channels_lastUpdate", fresh},
        {"oqee_channels",
         R"([{"id":1,"name":"TF1","nameLowerCase":"tf1","icon":"i","number":1,"index":0}])"}};
    h.ports.storage[row.key] = row.value;
    if (std::string(row.key) == "oqee_lastUpdate")
      h.ports.storage["oqee_channels_lastUpdate"] = row.value;
    h.app.start();
    EXPECT_EQ(h.ports.sent.size(), row.requests) << row.key << " = " << row.value;
  }
}

TEST(Startup, RefusedLoginShowsTheApologyAndKeepsTheOldKeys) {
  Harness h;
  h.ports.storage = {{"oqee_lastUpdate", "1"}, {"oqee_token", "OLD"}, {"oqee_profiles", "[]"}};
  h.app.start();
  h.answer(loginReq(), R"({"success":false,"error":{"code":"forbidden","msg":"not home"}})");
  h.answer(servicePlanReq(), R"({"success":false})");
  Json s = h.snap();
  EXPECT_EQ(s["isFreenaute"], false);
  EXPECT_EQ(s["oqee"]["profiles"].size(), 0u);
  EXPECT_EQ(s["oqee"]["channels"].size(), 0u);
  EXPECT_EQ(s["modals"]["error"]["show"], false);  // refusals show no dialog
  EXPECT_EQ(h.ports.storage["oqee_token"], "OLD");
  EXPECT_EQ(h.ports.storage["oqee_lastUpdate"], "1");
  EXPECT_EQ(h.ports.storage.count("oqee_channels"), 0u);
  EXPECT_TRUE(h.ports.console.empty());
}

// No answer, or an answer that is not JSON: not the apology (the subscriber may well be at
// home) but the error dialog, and the loading ends.
TEST(Startup, UnansweredLoadsShowTheErrorNotTheApology) {
  struct Row {
    bool network;
    const char* body;
    const char* message;
  } rows[] = {
      {true, "", "Impossible de joindre Free TV (OQEE) pour retrouver votre profil."},
      {false, "<html>502</html>",
       "La réponse de Free TV (OQEE) à la recherche de votre profil est illisible."},
      {false, R"({"success":true,"result":{"token":5}})",
       "La réponse de Free TV (OQEE) à la recherche de votre profil est illisible."},
  };
  for (auto row : rows) {
    Harness h;
    h.app.start();
    if (row.network)
      h.fail(loginReq());
    else
      h.answer(loginReq(), row.body, 502);
    Json s = h.snap();
    EXPECT_EQ(s["isFreenaute"], true);
    EXPECT_EQ(s["modals"]["error"]["show"], true);
    EXPECT_EQ(s["modals"]["error"]["message"].get<std::string>().rfind(row.message, 0), 0u)
        << s["modals"]["error"]["message"];
  }
  Harness h;
  h.app.start();
  h.answer(loginReq(), loginOk("[]"));
  h.fail(servicePlanReq());
  EXPECT_EQ(h.snap()["modals"]["error"]["message"].get<std::string>().rfind(
                "La liste des chaînes n'a pas pu être chargée", 0),
            0u);
}

// The renew flow runs once both loads have ended, only with a `renew` key, and not after a
// load failed outright (a refusal counts as ended).
TEST(Startup, RenewTrigger) {
  enum Answer { kOk, kRefused, kNoAnswer };
  struct Row {
    const char* address;
    Answer login;
    Answer plan;
    int runs;
  } rows[] = {
      {"https://velmo.test/?renew=eyJ9", kOk, kOk, 1},
      {"https://velmo.test/?a=1&renew=", kRefused, kOk, 1},
      {"https://velmo.test/?renew=x", kOk, kRefused, 1},
      {"https://velmo.test/?renew=x", kNoAnswer, kOk, 0},
      {"https://velmo.test/?renew=x", kOk, kNoAnswer, 0},
      {"https://velmo.test/", kOk, kOk, 0},
      {"https://velmo.test/?renewal=x#renew=y", kOk, kOk, 0},
  };
  for (auto row : rows) {
    Harness h;
    h.ports.address = row.address;
    h.app.start();
    // Every link of the table is unreadable: a run shows as the one console line it writes.
    auto runs = [&] {
      return std::count_if(h.ports.console.begin(), h.ports.console.end(), [](const auto& line) {
        return line.find("renew link") != std::string::npos;
      });
    };
    EXPECT_EQ(runs(), 0);
    auto reply = [&](const HttpRequest& req, Answer a, const std::string& ok) {
      if (a == kNoAnswer)
        h.fail(req);
      else
        h.answer(req, a == kOk ? ok : R"({"success":false})");
    };
    // Answer in the other order than sent: the trigger waits for both.
    std::uint32_t loginId = h.expect(loginReq());
    reply(servicePlanReq(), row.plan, servicePlanOk());
    EXPECT_EQ(runs(), 0);
    if (row.login == kNoAnswer)
      h.app.httpFailed(loginId, "down");
    else
      h.app.httpCompleted(loginId, 200,
                          row.login == kOk ? loginOk(R"([{"id":1}])") : R"({"success":false})");
    EXPECT_EQ(runs(), row.runs) << row.address << " " << row.login << row.plan;
  }
}

TEST(Startup, DevelopmentAddressPublishesTheApp) {
  for (auto [address, published] :
       std::vector<std::pair<std::string, int>>{{"http://192.168.1.20:5173/", 1},
                                                {"https://velmo.test/", 0},
                                                {"https://evil.test/?http://192.168.", 0}}) {
    Harness h;
    h.ports.address = address;
    h.app.start();
    h.app.start();  // a second start does nothing
    EXPECT_EQ(h.ports.published, published) << address;
    EXPECT_EQ(h.ports.sent.size(), 2u);
  }
}

TEST(Startup, UpdateCheckOnlyInsideTheHost) {
  struct Row {
    bool host;
    const char* feed;
    bool dialog;
  } rows[] = {
      {true, R"({"current":3})", true},
      {true, R"({"current":2})", false},
      {true, R"({"current":"9"})", false},
      {true, "not json", false},
      {false, nullptr, false},
  };
  for (auto row : rows) {
    Harness h;
    h.ports.host = row.host;
    h.app.start();
    ASSERT_EQ(h.ports.pending.size(), row.host ? 3u : 2u);
    if (row.host) {
      // Answer the update check first, whatever order the three left in.
      auto& pending = h.ports.pending;
      std::stable_partition(pending.begin(), pending.end(), [](const Sent& s) {
        return s.request.url.find("version.json") != std::string::npos;
      });
      h.answer(HttpRequest("GET", "https://velmo.test/windows/version.json"), row.feed);
    }
    EXPECT_EQ(h.snap()["modals"]["update"]["show"], row.dialog) << (row.feed ? row.feed : "-");
    EXPECT_EQ(h.snap()["modalOpen"], row.dialog);
  }
}

TEST(Channels, RefreshFetchesAgainAndFiltersBySearch) {
  Harness h;
  h.startLoggedIn();
  for (int i = 0; i < 2; ++i) {
    h.app.command("getChannels", R"({"force":true})");
    h.answer(servicePlanReq(), servicePlanOk());
    EXPECT_EQ(h.snap()["oqee"]["channels"].size(), 3u);
  }
  h.app.command("getChannels", "{}");  // not forced: the fresh cache serves
  EXPECT_TRUE(h.ports.pending.empty());
  h.app.command("setSearchChannel", R"({"text":"2"})");
  Json s = h.snap();
  Json found = at(s["oqee"]["channels"], s["filteredChannels"]);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["name"], "France 2");
  EXPECT_EQ(found[0]["icon"], "https://img/f2_148");
  h.app.command("setSearchChannel", R"({"text":"ART"})");
  s = h.snap();
  EXPECT_EQ(at(s["oqee"]["channels"], s["filteredChannels"])[0]["index"], 2);
  // A refusal changes nothing and says nothing.
  h.app.command("getChannels", R"({"force":true})");
  h.answer(servicePlanReq(), R"({"success":false})");
  EXPECT_EQ(h.snap()["oqee"]["channels"].size(), 3u);
  EXPECT_EQ(h.snap()["modals"]["error"]["show"], false);
}

}  // namespace
}  // namespace velmo::core::test
