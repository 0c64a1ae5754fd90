// Measures what one keystroke in the channel search costs inside the core: the command, the
// watchers and the snapshot's changed slices as the page takes them, with the whole line-up and
// a loaded guide window on screen. Also measures the same keystroke followed by writing the
// whole snapshot, which is what every event cost when the views received it whole.
//
// Prints the mean cost of a keystroke, the mean cost of a fixed reference job measured in the
// same run (parsing and writing back the line-up answer), and their ratio, so that figures from
// machines of different speed can be compared. Usage: velmo_core_bench [keystrokes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tools/queued_ports.h"
#include "velmo/core/app.h"
#include "velmo/js/json.h"
#include "velmo/operator/client.h"

namespace {

using velmo::core::App;
using velmo::core::HttpRequest;
using velmo::js::Json;
using Clock = std::chrono::steady_clock;

using BenchPorts = velmo::core::QueuedPorts;

std::string lineUp() {
  Json channels = Json::array();
  Json list = Json::array();
  int id = 1;
  for (const auto& name : velmo::oqee::channelAllowList()) {
    channels.push_back(
        Json::object({{"id", id}, {"name", name}, {"icon_light", "https://img.test/c_100"}}));
    list.push_back(Json::object({{"channel_id", id}, {"number", id}}));
    ++id;
  }
  Json answer =
      Json::object({{"success", true},
                    {"result", Json::object({{"channels", channels}, {"channel_list", list}})}});
  return velmo::js::dumpJson(answer);
}

std::string guideWindow() {
  Json entries = Json::array();
  const std::int64_t from = 1767722400;  // 2026-01-06 19:00 Paris
  for (int i = 0; i < 40; ++i) {
    Json live = Json::object({{"id", "d" + std::to_string(i)},
                              {"title", "Programme numéro " + std::to_string(i)},
                              {"description", std::string(200, 'x')},
                              {"start", from + i * 540},
                              {"end", from + (i + 1) * 540}});
    entries.push_back(Json::object(
        {{"live", live}, {"pictures", Json::object({{"main", "https://img.test/p_100"}})}}));
  }
  return velmo::js::dumpJson(
      Json::object({{"success", true}, {"result", Json::object({{"entries", entries}})}}));
}

void answerAll(App& app, BenchPorts& ports, const std::string& login, const std::string& plan,
               const std::string& guide) {
  while (!ports.pending.empty()) {
    auto [id, url] = ports.pending.front();
    ports.pending.pop_front();
    if (url.find("/user/login") != std::string::npos)
      app.httpCompleted(id, 200, login);
    else if (url.find("/service_plan") != std::string::npos)
      app.httpCompleted(id, 200, plan);
    else if (url.find("epg") != std::string::npos)
      app.httpCompleted(id, 200, guide);
    else
      app.httpCompleted(id, 200, R"({"success":false})");
  }
}

template <class F>
double meanMicros(int runs, F&& job) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) job(i);
  const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
  return spent.count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  const int keystrokes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const std::string login =
      R"({"success":true,"result":{"token":"T","profiles":[{"id":"p1","username":"Léa","url":"u/%d"}]}})";
  const std::string plan = lineUp();
  const std::string guide = guideWindow();

  BenchPorts ports;
  App app(ports, velmo::core::Settings{});
  app.start();
  answerAll(app, ports, login, plan, guide);
  app.command("selectChannel", R"({"index":0})");
  app.command("selectDate", R"({"iso":"2026-01-06"})");
  app.command("selectTime", R"({"time":"19:00 – 01:00"})");
  answerAll(app, ports, login, plan, guide);
  app.command("selectProgramme", R"({"diffusion_id":"d3"})");
  const std::size_t snapshotBytes = app.snapshotJson().size();
  (void)app.takeSnapshotChanges();

  // Typing "france", then clearing it, over and over.
  const std::string word = "france";
  auto type = [&](int i) {
    const auto n = static_cast<std::size_t>(i) % (word.size() + 1);
    app.command("setSearchChannel", R"({"text":")" + word.substr(0, n) + R"("})");
  };
  std::size_t sent = 0;
  const double keystroke = meanMicros(keystrokes, [&](int i) {
    type(i);
    sent += app.takeSnapshotChanges().size();
  });
  std::size_t written = 0;
  const double keystrokeWhole = meanMicros(keystrokes, [&](int i) {
    type(i);
    written += app.snapshotJson().size();
  });
  std::size_t referenceBytes = 0;
  const double reference = meanMicros(keystrokes, [&](int) {
    auto parsed = velmo::js::parseJson(plan);
    referenceBytes += parsed ? velmo::js::dumpJson(*parsed).size() : 0;
  });

  std::printf("line-up: %zu channels' answer of %zu bytes; guide window: 40 programmes\n",
              velmo::oqee::channelAllowList().size(), plan.size());
  std::printf("snapshot after the choice: %zu bytes; mean change text per keystroke: %zu bytes\n",
              snapshotBytes, sent / static_cast<std::size_t>(keystrokes));
  std::printf("keystroke in the channel search: %.1f us (mean of %d)\n", keystroke, keystrokes);
  std::printf("keystroke, then the whole snapshot written (%zu bytes): %.1f us\n",
              written / static_cast<std::size_t>(keystrokes), keystrokeWhole);
  std::printf("reference job (parse and write the line-up answer): %.1f us\n", reference);
  std::printf("keystroke / reference: %.2f\n", keystroke / reference);
  return referenceBytes > 0 ? 0 : 1;
}
