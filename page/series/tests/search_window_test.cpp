// The start tolerance, end to end on plain values: which clock windows the programme search is
// asked for, and how each broadcast it returns is judged.
#include "velmo/series/search_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "velmo/series/fate.h"
#include "velmo/series/saved_plan.h"

namespace velmo::series {
namespace {

using test::kMinute;
using test::paris;

// The tolerance is in minutes here, unlike the seconds of SlotRule. No week days are set, so the
// clock alone decides whether a start is inside the slot.
SavedPlan programme(std::string after, std::string before, int tolerance) {
  SavedPlan p;
  p.kind = PlanKind::kProgramme;
  p.profile = "p";
  p.channelId = "612";
  p.channelName = "TF1";
  p.title = "Quiz";
  p.after = std::move(after);
  p.before = std::move(before);
  p.tolerance = tolerance;
  return p;
}

std::string text(const std::vector<ClockWindow>& windows) {
  std::string out;
  // Windows are joined in the order returned, so the rows check that order too.
  for (const auto& w : windows) out += (out.empty() ? "" : " ") + w.after + "-" + w.before;
  return out;
}

TEST(SearchWindow, TheSearchIsAskedForTheSlotWidenedByTheTolerance) {
  struct Row {
    const char* behaviour;
    SavedPlan plan;
    std::string expected;
  };
  // A window never runs through midnight; a widened slot that does is cut in two, the evening part
  // first. From 23:30 to 23:55 with 15 minutes gives 23:15 to 00:10, asked as 23:15-23:59 and
  // 00:00-00:10. In the last row, 120 minutes either side of 00:00 to 23:00 overlap past midnight,
  // and the result is a single full day instead of two overlapping windows.
  const std::vector<Row> rows = {
      {"no tolerance: the slot itself", programme("21:10", "22:50", 0), "21:10-22:50"},
      {"fifteen minutes either side", programme("21:10", "22:50", 15), "20:55-23:05"},
      {"across an hour", programme("20:05", "20:55", 10), "19:55-21:05"},
      {"across midnight, after the slot", programme("23:30", "23:55", 15),
       "23:15-23:59 00:00-00:10"},
      {"across midnight, before the slot", programme("00:05", "01:00", 15),
       "23:50-23:59 00:00-01:15"},
      {"a slot that already wraps midnight", programme("23:30", "00:40", 15),
       "23:15-23:59 00:00-00:55"},
      {"a tolerance that covers the whole day", programme("00:00", "23:00", 120), "00:00-23:59"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(text(searchWindows(row.plan)), row.expected) << row.behaviour;
}

// Monday 5 January 2026 at noon; the plan airs from 21:10 with a tolerance of 15 minutes.
TEST(SearchWindow, EachBroadcastIsJudgedOnTheToleranceAlone) {
  const std::int64_t now = paris(2026, 1, 5, 12, 0);
  const std::int64_t guideEnd = paris(2026, 1, 18, 0, 0);
  struct Row {
    const char* behaviour;
    const char* after;
    const char* before;
    std::int64_t start;
    Fate expected;
  };
  // Equal bounds mean a slot of one minute, not a whole day: 21:10 to 21:10 with 15 minutes
  // accepts starts from 20:55 to 21:25, so 21:20 is kept and 21:26 is not. Late across midnight,
  // 23:55 plus 15 is 00:10, which takes in 00:05.
  const std::vector<Row> rows = {
      {"on time", "21:10", "22:50", paris(2026, 1, 6, 21, 10), Fate::kToBook},
      {"ten minutes early", "21:10", "22:50", paris(2026, 1, 6, 21, 0), Fate::kToBook},
      {"fifteen minutes early, the edge", "21:10", "22:50", paris(2026, 1, 6, 20, 55),
       Fate::kToBook},
      {"ten minutes late (after the slot's last start)", "21:10", "21:10",
       paris(2026, 1, 6, 21, 20), Fate::kToBook},
      {"early across the hour", "21:05", "21:50", paris(2026, 1, 6, 20, 52), Fate::kToBook},
      {"late across midnight", "23:50", "23:55", paris(2026, 1, 7, 0, 5), Fate::kToBook},
      {"early across midnight", "00:05", "00:30", paris(2026, 1, 6, 23, 55), Fate::kToBook},
      {"sixteen minutes early: out of tolerance", "21:10", "22:50", paris(2026, 1, 6, 20, 54),
       Fate::kOutsideSlot},
      {"late beyond the tolerance", "21:10", "21:10", paris(2026, 1, 6, 21, 26),
       Fate::kOutsideSlot},
  };
  for (const auto& row : rows) {
    // One plan feeds both the judge and the search, so the two readings of its tolerance are
    // compared on the same values.
    const SavedPlan plan = programme(row.after, row.before, 15);
    const Candidate c{"d", "612", "Quiz", row.start, row.start + 50 * kMinute};
    EXPECT_EQ(judge({c}, plan.slotRule(), {}, now, guideEnd)[0].fate, row.expected)
        << row.behaviour;
    // Whatever the judge keeps, the search was asked for: nothing kept is left unasked.
    if (row.expected == Fate::kToBook) {
      // The check goes one way: a start the judge refuses may still lie in a searched window. The
      // reverse would lose broadcasts, because the judge never sees what the search did not ask
      // for.
      EXPECT_TRUE(startsInside(searchWindows(plan), c.start)) << row.behaviour;
    }
  }
}

}  // namespace
}  // namespace velmo::series
