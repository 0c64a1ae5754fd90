/*
 * Runs PeriodicTask in real time: its callback counts ticks under a mutex, a condition variable
 * wakes the test at the wanted count, and leaving the scope destroys the task.
 */
#include "services/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velmo::host {
namespace {

TEST(PeriodicTask, RunsAgainAndAgainUntilDestroyedThenNeverAgain) {
  std::mutex lock;
  std::condition_variable ticked;
  int ticks = 0;
  std::atomic<bool> destroyed = false;
  std::atomic<bool> ranAfterDestruction = false;
  {
    PeriodicTask task(std::chrono::milliseconds(1), [&] {
      if (destroyed) ranAfterDestruction = true;
      std::lock_guard guard(lock);
      ++ticks;
      ticked.notify_all();
    });
    ASSERT_TRUE(task.running());
    // Declared after the task, so it unlocks first at the closing brace and a callback waiting for
    // the mutex can finish while the task is destroyed.
    std::unique_lock guard(lock);
    ticked.wait(guard, [&] { return ticks >= 3; });
  }
  destroyed = true;
  EXPECT_FALSE(ranAfterDestruction);
}

TEST(PeriodicTask, ATaskThatThrowsKeepsTheTickGoing) {
  std::mutex lock;
  std::condition_variable ticked;
  int ticks = 0;
  // Declared after everything it captures by reference, so it is destroyed before them.
  PeriodicTask task(std::chrono::milliseconds(1), [&] {
    {
      std::lock_guard guard(lock);
      ++ticks;
    }
    ticked.notify_all();
    throw std::runtime_error("sweep failed");
  });
  std::unique_lock guard(lock);
  ticked.wait(guard, [&] { return ticks >= 2; });
  EXPECT_GE(ticks, 2);
}

TEST(PeriodicTask, DestroyedAtOnceWithALongInterval) {
  int ticks = 0;
  {
    PeriodicTask task(std::chrono::hours(1), [&] { ++ticks; });
  }
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace velmo::host
