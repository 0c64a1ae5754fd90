// The tests run twice, in two machine zones (see CMakeLists.txt). Under node the TZ environment
// variable sets the zone that localtime_r follows, but getenv cannot see it from inside the
// module, so the run names its zone with --zone=NAME and the MachineZone test checks that the C
// library really follows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"
#include "velmo/time/civil.h"
#include "velmo/time/local_calendar.h"
#include "velmo/time/paris.h"

namespace velmo::time::test {

namespace {
std::string gRequestedZone;
}

const std::string& requestedZone() { return gRequestedZone; }

std::string machineZone() {
  const int january = local::offsetSeconds(1768478400000);  // 2026-01-15T12:00:00Z
  const int july = local::offsetSeconds(1784116800000);     // 2026-07-15T12:00:00Z
  if (january == 3600 && july == 7200) return "Europe/Paris";
  if (january == 46800 && july == 43200) return "Pacific/Auckland";
  return "";
}

Instant paris(std::string_view text) {
  const auto instant = newDate(text);
  EXPECT_TRUE(instant.ok()) << text << ": " << instant.error();
  return instant.ok() ? instant.value() : 0;
}

std::string utc(Instant instant) {
  const CivilDateTime c = civilFromWallSeconds(toTimestamp(instant));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month,
                c.day, c.hour, c.minute, c.second,
                static_cast<int>(instant - toTimestamp(instant) * 1000));
  return buffer;
}

}  // namespace velmo::time::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--zone=", 0) == 0) velmo::time::test::gRequestedZone = arg.substr(7);
  }
  if (velmo::time::test::gRequestedZone.empty()) {
    // Natively TZ is visible; inside the WebAssembly module it is not, and the default run is
    // the Paris one.
    const char* tz = std::getenv("TZ");
    velmo::time::test::gRequestedZone = tz != nullptr && *tz != '\0' ? tz : "Europe/Paris";
  }
  return RUN_ALL_TESTS();
}

TEST(MachineZone, IsTheZoneTheRunAskedFor) {
  using velmo::time::test::machineZone;
  using velmo::time::test::requestedZone;
  // Every zone-dependent table below is written for one of these two zones.
  ASSERT_FALSE(machineZone().empty())
      << "run with TZ=Europe/Paris or TZ=Pacific/Auckland (and --zone=NAME under node)";
  EXPECT_EQ(machineZone(), requestedZone());
}
