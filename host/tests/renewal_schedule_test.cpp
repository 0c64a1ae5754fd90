// The page's operations on the renewer's daily run, against a scheduler the test controls, and
// the systemd drop-in they lead to.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/renewal_schedule_service.h"

namespace velmo::host {
namespace {

using nlohmann::json;

// The scheduler the page reaches, as this test wants it to behave.
class ControlledScheduler : public RenewalScheduler {
 public:
  // Counted before the throw, so a call that fails still shows that the scheduler was reached.
  RenewalScheduleResult state() override {
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    ++stateCalls;
    if (throws) throw std::runtime_error("COM exploded");
    return answer;
  }
  RenewalScheduleResult set(bool enabled, TimeOfDay time) override {
    wait();
    std::lock_guard<std::mutex> lock(mutex_);
    sets.push_back({enabled, time.hour, time.minute});
    if (throws) throw std::runtime_error("COM exploded");
    return answer;
  }
  // From here on, state() and set() block in wait() on the calling thread until release(), which
  // lets a test fill the service's queue while nothing completes.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }

  // Tests read and write these four without the mutex, which relies on no call being in progress:
  // they do so before a call or once its answer has come back through MainThread.
  RenewalScheduleResult answer;
  bool throws = false;
  int stateCalls = 0;
  std::vector<std::tuple<bool, int, int>> sets;

 private:
  // Returns with the mutex unlocked again; state() and set() then lock it themselves, since
  // std::mutex must not be locked twice by one thread.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    gate_.wait(lock, [this] { return !held_; });
  }
  std::mutex mutex_;
  std::condition_variable gate_;
  bool held_ = false;
};

// The main thread's queue: answers come back only through it, as in the window.
class MainThread {
 public:
  // The returned function captures this queue by address, so the queue must outlive whoever holds
  // it. It only stores the task, whatever thread calls it.
  RenewalScheduleService::ToMainThread poster() {
    return [this](std::function<void()> task) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
      }
      wake_.notify_all();
    };
  }
  // Runs handed-back tasks until `done` holds (the worker is real: it answers when it answers).
  void runUntil(const std::function<bool()>& done) {
    // The condition is tested before each wait, so an answer that is already there returns at once
    // instead of blocking on an empty queue.
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run with the mutex released, so a task may itself post another one without deadlock.
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

// One service with its bridge, a controlled scheduler and a main-thread queue. Without a scheduler
// the service gets a null pointer, but the Rig still owns one, so a test can prove that it was
// left alone.
struct Rig {
  explicit Rig(bool withScheduler = true)
      : scheduler(std::make_shared<ControlledScheduler>()),
        service(withScheduler ? scheduler : nullptr, std::string(kNoPageSettingsReason),
                main.poster()) {
    service.registerOperations(bridge);
    // The default answer is a switched-on run at 06:05, deliberately different from 07:30, so a
    // value read back cannot be mistaken for a default.
    RenewalScheduleState state;
    state.enabled = true;
    state.time = {6, 5};
    state.nextRun = "2026-01-06T06:05";
    scheduler->answer.state = state;
  }
  // Sends one call; returns the index of its answer in `answers` once it came.
  std::size_t call(const std::string& method, const json& params) {
    // The slot is created before the bridge is called because a refusal can fill it before
    // handle() returns.
    const std::size_t index = answers.size();
    answers.emplace_back();
    // Each request carries the same id; the index captured by the callback is what ties an answer
    // to its call.
    bridge.handle(json{{"id", 1}, {"method", method}, {"params", params}}.dump(),
                  [this, index](std::string text) { answers[index] = json::parse(text); });
    return index;
  }
  // Blocks the test by running the queue until this call's slot is filled. Answers to earlier
  // calls may be delivered on the way, each to its own slot.
  json answer(const std::string& method, const json& params) {
    const std::size_t index = call(method, params);
    main.runUntil([&] { return answers[index].has_value(); });
    return *answers[index];
  }

  // The order matters: the service is built from the scheduler and the queue, so both come before
  // it. Destruction runs backwards, so the queue and the answer slots still exist while the
  // service goes away.
  std::shared_ptr<ControlledScheduler> scheduler;
  MainThread main;
  std::deque<std::optional<json>> answers;
  RenewalScheduleService service;
  Bridge bridge;
};

// Epoch values below depend on the local zone, so it is set for each test; tzset() makes the C
// library take up the changed TZ.
class RenewalScheduleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
  }
};

TEST_F(RenewalScheduleServiceTest, MalformedChangesAreRefusedBeforeTheSystemIsAsked) {
  // 1 << 20 is 1,048,576 digits. Together with the limit of 200 bytes on each refusal below, it
  // shows that the input is not echoed back to the page.
  const std::string huge(1 << 20, '7');
  const std::vector<std::pair<const char*, json>> cases = {
      {"nothing", json::object()},
      {"no time", json{{"enabled", true}}},
      {"no switch", json{{"time", "07:30"}}},
      {"switch as text", json{{"enabled", "true"}, {"time", "07:30"}}},
      {"switch as number", json{{"enabled", 1}, {"time", "07:30"}}},
      {"time as number", json{{"enabled", true}, {"time", 730}}},
      {"time as object", json{{"enabled", true}, {"time", {{"h", 7}}}}},
      {"hour 25", json{{"enabled", true}, {"time", "25:99"}}},
      {"hour 24", json{{"enabled", true}, {"time", "24:00"}}},
      {"minute 60", json{{"enabled", true}, {"time", "07:60"}}},
      {"one-digit hour", json{{"enabled", true}, {"time", "7:30"}}},
      {"seconds", json{{"enabled", true}, {"time", "07:30:00"}}},
      {"no colon", json{{"enabled", true}, {"time", "0730"}}},
      {"dash", json{{"enabled", true}, {"time", "07-30"}}},
      {"sign", json{{"enabled", true}, {"time", "+7:30"}}},
      {"empty", json{{"enabled", true}, {"time", ""}}},
      {"wide digits", json{{"enabled", true}, {"time", "\uff10\uff17:30"}}},
      {"NUL inside", json{{"enabled", true}, {"time", std::string("07:3\0", 5)}}},
      {"huge", json{{"enabled", true}, {"time", huge}}},
      {"a path as well", json{{"enabled", true}, {"time", "07:30"}, {"unit", "/etc/passwd"}}},
      {"a command as well", json{{"enabled", false}, {"time", "07:30"}, {"command", "rm"}}},
  };
  Rig rig;
  for (const auto& [name, params] : cases) {
    const json answer = rig.answer("renewal_schedule_set", params);
    EXPECT_EQ(answer.value("status", -1), 1) << name;
    ASSERT_TRUE(answer["result"].is_string()) << name;
    EXPECT_LT(answer["result"].get<std::string>().size(), 200u) << name;
  }
  // Checked after the whole table: one refused change that still reached the scheduler would leave
  // an entry here.
  EXPECT_TRUE(rig.scheduler->sets.empty());
  // A list or a text where the object goes never reaches the operation either.
  for (const char* raw : {R"([true,"07:30"])", R"("07:30")"}) {
    std::optional<json> got;
    // The main queue is not run here, so this refusal has to arrive before handle() returns.
    rig.bridge.handle(
        std::string(R"({"id":2,"method":"renewal_schedule_set","params":)") + raw + "}",
        [&got](std::string text) { got = json::parse(text); });
    ASSERT_TRUE(got) << raw;
    EXPECT_EQ(got->value("status", -1), 1) << raw;
  }
  EXPECT_TRUE(rig.scheduler->sets.empty());
}

TEST_F(RenewalScheduleServiceTest, EveryTimeOfTheDayGoesThroughAsItWasTyped) {
  Rig rig;
  // Steps of 7 minutes give 206 times, from 00:00 to 23:55, and vary hours and minutes together:
  // minute 455 becomes 07:35 and must parse back to 7 * 60 + 35. The last minute, 23:59, is not a
  // multiple of 7 and is sent through the bridge below.
  for (int minute = 0; minute < 24 * 60; minute += 7) {
    const TimeOfDay time{minute / 60, minute % 60};
    const std::string text = formatTimeOfDay(time);
    ASSERT_EQ(text.size(), 5u);
    const auto parsed = parseTimeOfDay(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->hour * 60 + parsed->minute, minute) << text;
  }
  const json answer = rig.answer("renewal_schedule_set", {{"enabled", false}, {"time", "23:59"}});
  EXPECT_EQ(answer.value("status", -1), 0);
  ASSERT_EQ(rig.scheduler->sets.size(), 1u);
  EXPECT_EQ(rig.scheduler->sets[0], std::make_tuple(false, 23, 59));
}

TEST_F(RenewalScheduleServiceTest, TheStateIsWhatTheSystemReadBack) {
  Rig rig;
  json answer = rig.answer("renewal_schedule_state", json::object());
  ASSERT_EQ(answer.value("status", -1), 0) << answer;
  json state = answer["result"];
  EXPECT_EQ(state["available"], true);
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["time"], "06:05");
  EXPECT_EQ(state["nextRun"], "2026-01-06T06:05");
  // 6 January 2026, 06:05 in Paris (UTC+1).
  EXPECT_EQ(state["nextRunAt"], 1767675900);
  EXPECT_TRUE(state["lastRun"].is_null());

  // Off, and a stamp the system gave in a shape we do not know: no time is made up.
  RenewalScheduleState off;
  // The time is left at its default, which is why 07:30 is expected below although nothing sets it
  // here.
  off.enabled = false;
  off.nextRun = "tomorrow";
  off.lastRun = "2026-01-05T07:31";
  rig.scheduler->answer.state = off;
  // Null parameters are accepted just like an empty object. The unreadable nextRun is still passed
  // on as text; only its epoch value is null.
  state = rig.answer("renewal_schedule_state", nullptr)["result"];
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(state["time"], "07:30");
  EXPECT_EQ(state["nextRun"], "tomorrow");
  EXPECT_TRUE(state["nextRunAt"].is_null());
  // 07:31 in Paris in January is 06:31 UTC, which gives 1767594660.
  EXPECT_EQ(state["lastRunAt"], 1767594660);

  // The state operation takes no parameters, so even a key that the set operation knows is
  // refused.
  for (const json& params : {json{{"x", 1}}, json{{"enabled", true}}}) {
    answer = rig.answer("renewal_schedule_state", params);
    EXPECT_EQ(answer.value("status", -1), 1) << params;
  }
  // Only the two accepted calls count; the refused ones stopped before the scheduler.
  EXPECT_EQ(rig.scheduler->stateCalls, 2);
}

TEST_F(RenewalScheduleServiceTest, ARefusalOfTheSystemReachesThePageInItsOwnWords) {
  Rig rig;
  // Clears the state that the Rig put in, so that the answer holds an error and nothing else.
  rig.scheduler->answer = {};
  rig.scheduler->answer.error = "Le gestionnaire de services a refusé (accès refusé).";
  json answer = rig.answer("renewal_schedule_set", {{"enabled", true}, {"time", "07:30"}});
  EXPECT_EQ(answer.value("status", -1), 1);
  EXPECT_EQ(answer["result"], "Le gestionnaire de services a refusé (accès refusé).");

  rig.scheduler->answer = {};  // neither a state nor a reason
  answer = rig.answer("renewal_schedule_state", json::object());
  EXPECT_EQ(answer.value("status", -1), 1);
  EXPECT_FALSE(answer["result"].get<std::string>().empty());

  rig.scheduler->throws = true;
  answer = rig.answer("renewal_schedule_set", {{"enabled", true}, {"time", "07:30"}});
  EXPECT_EQ(answer.value("status", -1), 1);
  EXPECT_EQ(answer["result"].get<std::string>().find("COM"), std::string::npos)
      << "a technical exception is not a sentence for the user";
  // The worker survived: the next call is answered.
  rig.scheduler->throws = false;
  // The answer has been without a state since it was cleared above, so it needs one again before a
  // call can succeed.
  rig.scheduler->answer.state = RenewalScheduleState{};
  EXPECT_EQ(rig.answer("renewal_schedule_state", json::object()).value("status", -1), 0);
}

TEST_F(RenewalScheduleServiceTest, ABuildWithoutPageSettingsSaysSoAndTouchesNothing) {
  // Reading the state still succeeds and carries the reason as data, so the page can show it;
  // changing the schedule fails with the same reason.
  Rig rig(false);
  json answer = rig.answer("renewal_schedule_state", json::object());
  ASSERT_EQ(answer.value("status", -1), 0);
  EXPECT_EQ(answer["result"]["available"], false);
  EXPECT_EQ(answer["result"]["reason"], std::string(kNoPageSettingsReason));
  answer = rig.answer("renewal_schedule_set", {{"enabled", true}, {"time", "07:30"}});
  EXPECT_EQ(answer.value("status", -1), 1);
  EXPECT_EQ(answer["result"], std::string(kNoPageSettingsReason));
  EXPECT_EQ(rig.scheduler->stateCalls, 0);
  EXPECT_TRUE(rig.scheduler->sets.empty());
}

TEST_F(RenewalScheduleServiceTest, AFloodOfClicksWaitsForAFewAndRefusesTheRest) {
  Rig rig;
  rig.scheduler->hold();  // the service manager is slow
  // Three calls more than the limit, so exactly three must be turned away. The call that the
  // worker may already have taken still counts as pending, otherwise the number would depend on
  // thread timing.
  const int sent = RenewalScheduleService::kMaxPending + 3;
  std::vector<std::size_t> calls;
  for (int i = 0; i < sent; ++i)
    calls.push_back(rig.call("renewal_schedule_set", {{"enabled", i % 2 == 0}, {"time", "07:30"}}));
  int refusedAtOnce = 0;
  // Accepted calls answer only through the main queue, which has not run yet, so a slot filled by
  // now is an immediate refusal.
  for (auto index : calls) refusedAtOnce += rig.answers[index].has_value() ? 1 : 0;
  EXPECT_EQ(refusedAtOnce, 3);
  rig.scheduler->release();
  rig.main.runUntil([&] {
    for (auto index : calls)
      if (!rig.answers[index]) return false;
    return true;
  });
  // A refusal has status 1, so this counts the accepted calls; the scheduler must have seen the
  // same number.
  int done = 0;
  for (auto index : calls) done += rig.answers[index]->value("status", -1) == 0 ? 1 : 0;
  EXPECT_EQ(done, RenewalScheduleService::kMaxPending);
  EXPECT_EQ(rig.scheduler->sets.size(),
            static_cast<std::size_t>(RenewalScheduleService::kMaxPending));
  // Room again once they were answered.
  EXPECT_EQ(rig.answer("renewal_schedule_state", json::object()).value("status", -1), 0);
}

TEST_F(RenewalScheduleServiceTest, LocalStampsOutsideTheCalendarAreNotTimes) {
  // Paris is one hour ahead of UTC in January and two in July, so the same 07:30 is 06:30 UTC here
  // and 05:30 UTC on the next line.
  EXPECT_EQ(localMinuteToEpoch("2026-01-06T07:30"), 1767681000);
  EXPECT_EQ(localMinuteToEpoch("2026-07-06T07:30"), 1783315800);  // summer time
  for (const char* bad :
       {"", "2026-01-06 07:30", "2026-13-06T07:30", "2026-01-00T07:30", "2026-01-06T24:00",
        "2026-01-06T07:60", "2026-1-6T7:30", "2026-01-06T07:30:00", "abcd-ef-ghTij:kl"}) {
    EXPECT_FALSE(localMinuteToEpoch(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmo::host
