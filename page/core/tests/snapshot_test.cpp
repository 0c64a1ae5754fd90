// The snapshot the views receive as changed slices must always add up to the whole snapshot, and
// an event must send only what it changed.
#include <gtest/gtest.h>

#include <set>

#include "fake_ports.h"

namespace velmo::core::test {
namespace {

// What the page's glue does with a message: keep every slice, "oqee.x" inside `oqee`.
void applyChanges(Json& kept, const Json& changes) {
  ASSERT_TRUE(changes.is_object());
  for (const auto& [name, value] : changes.items()) {
    const auto dot = name.find('.');
    if (dot == std::string::npos)
      kept[name] = value;
    else
      kept[name.substr(0, dot)][name.substr(dot + 1)] = value;
  }
}

Json changesOf(Harness& h) {
  auto parsed = js::parseJson(h.app.takeSnapshotChanges());
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : Json::object();
}

std::set<std::string> names(const Json& changes) {
  std::set<std::string> out;
  for (const auto& [name, value] : changes.items()) out.insert(name);
  return out;
}

TEST(Snapshot, ChangesAddUpToTheWholeSnapshotThroughASession) {
  Harness h;
  Json kept = Json::object();
  applyChanges(kept, changesOf(h));  // the first message carries every slice
  auto check = [&](const char* step) {
    applyChanges(kept, changesOf(h));
    EXPECT_EQ(kept, h.snap()) << "after " << step;
  };
  EXPECT_EQ(kept, h.snap());
  h.startLoggedIn();
  check("the start-up");
  h.app.command("setSearchChannel", R"({"text":"fr"})");
  check("a search");
  h.choose(1, "2026-01-06", "19:00 – 01:00");
  check("the choice of a slot");
  h.answerNext(guideOk({{"a", "2026-01-06 19:00", "2026-01-06 20:00"},
                        {"b", "2026-01-06 20:00", "2026-01-06 21:30"}}));
  check("the guide's answer");
  h.app.command("selectProgramme", R"({"diffusion_id":"b"})");
  check("the choice of a programme");
  h.app.command("reset", R"({"levels":["selectedChannel"]})");
  check("a step back");
}

TEST(Snapshot, AKeystrokeSendsOnlyTheSearchAndItsPositions) {
  Harness h;
  h.startLoggedIn();
  (void)changesOf(h);
  h.app.command("setSearchChannel", R"({"text":"ar"})");
  Json changes = changesOf(h);
  EXPECT_EQ(names(changes), (std::set<std::string>{"searchChannel", "filteredChannels"}));
  EXPECT_EQ(changes["filteredChannels"], Json::array({2}));  // ARTE, third of the line-up
  // The same text again changes nothing, and says so with an empty message.
  h.app.command("setSearchChannel", R"({"text":"ar"})");
  EXPECT_EQ(h.app.takeSnapshotChanges(), "{}");
  // The same line-up loaded again sends no list.
  h.app.command("getChannels", R"({"force":true})");
  h.answer(servicePlanReq(), servicePlanOk());
  EXPECT_FALSE(changesOf(h).contains("oqee.channels"));
}

}  // namespace
}  // namespace velmo::core::test
