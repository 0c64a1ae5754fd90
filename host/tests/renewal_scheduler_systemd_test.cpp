// The systemd drop-in that carries the chosen time, and the scheduler's refusal without a bus.
#include "services/renewal_scheduler_systemd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmo::host {
namespace {

// A final newline adds no empty line: "a\nb\n" gives two lines. When no newline is left, the
// length passed to substr() is huge and is cut to the rest of the text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

TEST(SystemdDropIn, ReplacesThePackagedTimeAndKeepsMissedRuns) {
  for (const TimeOfDay time : {TimeOfDay{0, 0}, TimeOfDay{7, 30}, TimeOfDay{23, 59}}) {
    const auto lines = linesOf(timerDropInText(time));
    std::vector<std::string> settings;
    // Starts empty, so a setting written before any section header fails the check below as surely
    // as one in the wrong section.
    std::string section;
    for (const auto& line : lines) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        section = line;
        continue;
      }
      EXPECT_EQ(section, "[Timer]") << line;
      settings.push_back(line);
    }
    // The reset comes first, so the packaged 07:30 does not stay beside the chosen time.
    ASSERT_EQ(settings.size(), 3u);
    EXPECT_EQ(settings[0], "OnCalendar=");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    ASSERT_EQ(settings[1].rfind("OnCalendar=", 0), 0u);
    const auto calendar = settings[1].substr(std::string("OnCalendar=").size());
    // Reads the written expression with the scheduler's own parser, so writer and reader have to
    // agree on the format.
    const auto back = timeOfCalendarExpression(calendar);
    ASSERT_TRUE(back) << calendar;
    EXPECT_EQ(back->hour, time.hour);
    EXPECT_EQ(back->minute, time.minute);
    EXPECT_EQ(settings[2], "Persistent=true");
  }
}

TEST(SystemdDropIn, OnlyADailyTimeIsReadBackAsOne) {
  // A weekday, a fixed day of the month, a missing seconds field or a zone suffix each make the
  // expression something other than a plain daily time, and so does an hour written with one
  // digit.
  for (const char* calendar :
       {"", "daily", "Mon *-*-* 07:30:00", "*-*-* 7:30:00", "*-*-* 24:00:00", "*-*-* 07:60:00",
        "*-*-* 07:30", "*-*-01 07:30:00", "*-*-* 07:30:00 Europe/Paris"}) {
    EXPECT_FALSE(timeOfCalendarExpression(calendar)) << calendar;
  }
  const auto time = timeOfCalendarExpression("*-*-* 21:05:00");
  ASSERT_TRUE(time);
  EXPECT_EQ(time->hour, 21);
  EXPECT_EQ(time->minute, 5);
}

TEST(SystemdDropIn, TheUnitFolderFollowsTheBaseDirectoryRules) {
  // The first argument wins only when it is an absolute path; null, empty and relative values fall
  // back to .config under the home folder. Without an absolute home either, the result is empty.
  EXPECT_EQ(userUnitFolder("/x/conf", "/home/zoé"), "/x/conf/systemd/user");
  EXPECT_EQ(userUnitFolder(nullptr, "/home/zoé"), "/home/zoé/.config/systemd/user");
  EXPECT_EQ(userUnitFolder("", "/home/z"), "/home/z/.config/systemd/user");
  EXPECT_EQ(userUnitFolder("relative/conf", "/home/z"), "/home/z/.config/systemd/user");
  EXPECT_EQ(userUnitFolder(nullptr, nullptr), "");
  EXPECT_EQ(userUnitFolder(nullptr, "relative"), "");
  const SystemdRenewalScheduler scheduler("/home/z/.config/systemd/user");
  EXPECT_EQ(scheduler.dropInPath(),
            "/home/z/.config/systemd/user/velmo-renew.timer.d/velmo-time.conf");
}

TEST(SystemdScheduler, NoSessionBusIsAFrenchSentenceAndNoState) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmo-test-bus", 1);
  // Built after the bus address points to a socket that does not exist, so both calls below meet a
  // failed connection.
  SystemdRenewalScheduler scheduler("/nonexistent/conf/systemd/user");
  // Both calls finish before the loop body starts, and each must give a reason instead of a state.
  for (const auto& result : {scheduler.state(), scheduler.set(true, {7, 30})}) {
    EXPECT_FALSE(result.state);
    EXPECT_NE(result.error.find("gestionnaire de services"), std::string::npos) << result.error;
  }
}

}  // namespace
}  // namespace velmo::host
