// The daily run registered, read back and removed through the scheduler the switch uses, against
// the Task Scheduler of the machine it runs on (Wine's in the Windows suite). Each test starts
// and ends with no task of this user's.
// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <objbase.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "services/renewal_scheduler_windows.h"

namespace velmo::host {
namespace {

namespace fs = std::filesystem;

// Where the Task Scheduler keeps the task's file: its presence says the task is registered.
fs::path taskFile() {
  wchar_t folder[MAX_PATH];
  GetSystemDirectoryW(folder, MAX_PATH);
  return fs::path(folder) / L"Tasks" / WindowsRenewalScheduler::taskName();
}

class RenewalSchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // A folder name a user could have: spaces, accents, an apostrophe, an ampersand.
    folder_ = fs::path(temp) / L"Zoé l'été & co – velmo";
    fs::create_directories(folder_);
    program_ = folder_ / L"velmo-renew.exe";
    std::ofstream(program_) << "MZ";
    WindowsRenewalScheduler(program_).set(false, {});
    ASSERT_FALSE(fs::exists(taskFile()));
  }
  void TearDown() override {
    WindowsRenewalScheduler(program_).set(false, {});
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path folder_;
  fs::path program_;
};

void expectOn(const RenewalScheduleResult& result, TimeOfDay time, const char* when) {
  ASSERT_TRUE(result.state.has_value()) << when << ": " << result.error;
  EXPECT_EQ(result.error, "") << when;
  EXPECT_TRUE(result.state->enabled) << when;
  EXPECT_EQ(result.state->time.hour, time.hour) << when;
  EXPECT_EQ(result.state->time.minute, time.minute) << when;
  ASSERT_TRUE(result.state->nextRun.has_value()) << when;
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", time.hour, time.minute);
  EXPECT_TRUE(std::regex_match(*result.state->nextRun,
                               std::regex(R"(\d{4}-\d{2}-\d{2}T)" + std::string(clock))))
      << when << ": " << *result.state->nextRun;
}

TEST_F(RenewalSchedulerTest, OnReadBackReplacedAndOff) {
  WindowsRenewalScheduler scheduler(program_);
  const auto before = scheduler.state();
  ASSERT_TRUE(before.state.has_value()) << before.error;
  EXPECT_FALSE(before.state->enabled);
  EXPECT_FALSE(before.state->nextRun.has_value());

  expectOn(scheduler.set(true, {21, 5}), {21, 5}, "registered");
  EXPECT_TRUE(fs::exists(taskFile()));
  // Read back by another scheduler, as after a restart of velmo: nothing is remembered.
  expectOn(WindowsRenewalScheduler(program_).state(), {21, 5}, "read back");

  expectOn(scheduler.set(true, {6, 45}), {6, 45}, "replaced");
  expectOn(WindowsRenewalScheduler(program_).state(), {6, 45}, "replaced, read back");

  const auto off = scheduler.set(false, {6, 45});
  ASSERT_TRUE(off.state.has_value()) << off.error;
  EXPECT_FALSE(off.state->enabled);
  EXPECT_FALSE(off.state->nextRun.has_value());
  EXPECT_FALSE(fs::exists(taskFile()));
  const auto again = scheduler.set(false, {});
  ASSERT_TRUE(again.state.has_value()) << "off when already off: " << again.error;
  EXPECT_FALSE(again.state->enabled);
}

TEST_F(RenewalSchedulerTest, RefusedRegistrationsSayWhyAndLeaveItOff) {
  struct Case {
    const char* what;
    bool programThere;
    TimeOfDay time;
    const char* words;  // what the sentence must name
  };
  const Case cases[] = {
      {"hour 24", true, {24, 0}, "00:00 et 23:59"},
      {"minute 60", true, {7, 60}, "00:00 et 23:59"},
      {"negative hour", true, {-1, 0}, "00:00 et 23:59"},
      {"the renewer is missing", false, {7, 30}, "velmo-renew.exe"},
  };
  for (const auto& c : cases) {
    if (!c.programThere) fs::remove(program_);
    WindowsRenewalScheduler scheduler(program_);
    const auto result = scheduler.set(true, c.time);
    EXPECT_FALSE(result.state.has_value()) << c.what;
    EXPECT_NE(result.error.find(c.words), std::string::npos) << c.what << ": " << result.error;
    EXPECT_FALSE(fs::exists(taskFile())) << c.what;
    const auto after = scheduler.state();
    ASSERT_TRUE(after.state.has_value()) << c.what << ": " << after.error;
    EXPECT_FALSE(after.state->enabled) << c.what;
  }
}

// The Task Scheduler itself refuses: a folder where it would store the task keeps it from
// writing the task (Wine's service stores each task as a file of that name; on Windows the
// folder is the system's and a user cannot make one there, so the test says so and stops).
TEST_F(RenewalSchedulerTest, ARegistrationTheSchedulerRefusesIsToldAndLeavesItOff) {
  std::error_code made;
  if (!fs::create_directory(taskFile(), made)) {
    GTEST_SKIP() << "the tasks folder takes no folder of ours here: " << made.message();
  }
  WindowsRenewalScheduler scheduler(program_);
  const auto refused = scheduler.set(true, {7, 30});
  std::error_code ignored;
  const bool stillBlocked = fs::is_directory(taskFile(), ignored);
  fs::remove(taskFile(), ignored);
  EXPECT_TRUE(stillBlocked) << "the scheduler replaced the folder";
  EXPECT_FALSE(refused.state.has_value());
  EXPECT_EQ(refused.error.rfind(
                "Windows a refusé d'enregistrer le passage quotidien de velmo (code 0x", 0),
            0u)
      << refused.error;
  // Once the way is clear, the switch reads off and can be turned on.
  const auto after = scheduler.state();
  ASSERT_TRUE(after.state.has_value()) << after.error;
  EXPECT_FALSE(after.state->enabled);
  expectOn(scheduler.set(true, {7, 30}), {7, 30}, "after the refusal");
}

// The window's thread is a single-threaded apartment; callers on it or on several threads at
// once must neither fail on the apartment nor interleave two registrations.
TEST_F(RenewalSchedulerTest, CallersInAnyApartmentAndManyAtOnce) {
  WindowsRenewalScheduler scheduler(program_);
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  expectOn(scheduler.set(true, {7, 30}), {7, 30}, "from a single-threaded apartment");
  CoUninitialize();

  std::vector<std::thread> callers;
  std::vector<RenewalScheduleResult> results(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          i % 2 == 0 ? scheduler.set(true, {8, i}) : scheduler.state();
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) EXPECT_TRUE(result.state.has_value()) << result.error;
  const auto last = scheduler.state();
  ASSERT_TRUE(last.state.has_value()) << last.error;
  EXPECT_TRUE(last.state->enabled);
  EXPECT_EQ(last.state->time.hour, 8);
}

}  // namespace
}  // namespace velmo::host
