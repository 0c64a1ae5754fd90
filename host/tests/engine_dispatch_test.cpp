// The hand-off to the main thread, on the real GTK engine (needs a display: the window suite
// runs it under Xvfb). A task handed over from a worker must run on the main thread while the
// event loop runs, wait for the loop when handed over before it, and never run once the loop
// has ended; in no case may it run on the worker that handed it over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/engine.h"

namespace velmo::host {
namespace {

TEST(EngineDispatch, TasksRunOnTheMainThreadOnlyWhileTheLoopRuns) {
  char folder[] = "/tmp/velmo-engine-test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string error;
  auto engine = makePlatformEngine({folder, std::string(folder) + "/cache"}, &error);
  ASSERT_TRUE(engine) << error;
  WindowSettings window;
  window.label = "main";
  window.title = "velmo";
  window.maximized = false;
  ASSERT_TRUE(engine->createWindow(window, &error)) << error;

  const auto mainThread = std::this_thread::get_id();
  std::atomic<int> onMain{0};
  std::atomic<int> onWorker{0};
  const auto record = [&] { ++(std::this_thread::get_id() == mainThread ? onMain : onWorker); };

  std::thread([&] { engine->dispatch(record); }).join();  // before the loop: it waits
  EXPECT_EQ(onMain + onWorker, 0);
  engine->dispatch([&] {
    std::thread([&] {
      engine->dispatch([&] {
        record();
        engine->terminate();
      });
    }).detach();
  });
  ASSERT_TRUE(engine->run());
  EXPECT_EQ(onWorker, 0);
  EXPECT_EQ(onMain, 2);

  std::thread([&] { engine->dispatch(record); }).join();  // after the loop: dropped
  EXPECT_EQ(onWorker, 0);
  EXPECT_EQ(onMain, 2);
  engine.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velmo::host
