/*
 * Runs the maintenance task on its real thread against a fake database that counts what it is
 * asked. The tests poll the counters until enough ticks have passed, stop the task, and only then
 * compare exact numbers. Between them they cover the order of work within a tick, the logging of
 * failures, and the end of the task through a parent context.
 */
#include "internal/memory/badger/maintenance.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirvanta::badger {
namespace {

using namespace std::chrono_literals;

// Counts what the task asks; collection succeeds `gc_successes` times per
// tick before it reports that nothing was rewritten.
class FakeTarget : public MaintenanceTarget {
 public:
  explicit FakeTarget(int gc_successes = 0, bool flatten_fails = false)
      : gc_successes_(gc_successes), flatten_fails_(flatten_fails) {}

  // With gc_successes = 2 the calls answer ok, ok, error, and the error also refills the counter
  // for the next tick.
  base::Error RunValueGC(double ratio) override {
    ratio_seen = ratio;
    ++gc_calls;
    if (gc_left_ > 0) {
      --gc_left_;
      return base::Error();
    }
    gc_left_ = gc_successes_;
    return base::Error::Uncoded("nothing rewritten");
  }
  base::Error Flatten(int workers) override {
    workers_seen = workers;
    ++flattens;
    return flatten_fails_ ? base::Error::Uncoded("flatten broke") : base::Error();
  }

  // Atomic because the task's thread writes these while the test's thread polls them.
  std::atomic<int> gc_calls{0};
  std::atomic<int> flattens{0};
  std::atomic<double> ratio_seen{0};
  std::atomic<int> workers_seen{0};

 private:
  int gc_successes_;
  // Initialised from gc_successes_, which therefore has to be declared before it.
  int gc_left_ = gc_successes_;
  bool flatten_fails_;
};

class RecordingLogger : public base::Logger {
 public:
  void Log(base::Level level, std::string_view message, std::span<const base::Field> fields) override {
    std::lock_guard<std::mutex> lock(mu);
    std::string line = std::string(message);
    for (const auto& f : fields) {
      // Only string fields are kept; the error text that the task logs is one.
      if (auto* s = std::get_if<std::string>(&f.value)) line += " " + f.key + "=" + *s;
    }
    lines.push_back({level, line});
  }
  std::vector<std::pair<base::Level, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::pair<base::Level, std::string>> lines;
};

TEST(MaintenanceTest, EveryTickCollectsUntilRefusedThenFlattens) {
  auto target = std::make_shared<FakeTarget>(/*gc_successes=*/2);
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  Maintenance task(ctx, cancel, 20ms, target);
  while (target->flattens < 3) std::this_thread::sleep_for(1ms);
  task.Stop();
  // Read after Stop has joined the thread, so the counts can no longer move.
  int flattens = target->flattens;
  int gc = target->gc_calls;
  // Each tick: two passes that succeed, one that fails, one flatten; Stop
  // adds the last flatten without collecting.
  EXPECT_GE(flattens, 4);
  // The last flatten belongs to Stop and not to a tick. With 4 flattens there were 3 ticks, so 9
  // collection passes.
  EXPECT_EQ(gc, 3 * (flattens - 1));
  EXPECT_EQ(target->ratio_seen, 0.7);
  EXPECT_EQ(target->workers_seen, 8);
  // Nothing runs after Stop, and a second Stop does nothing.
  task.Stop();
  // Longer than two periods of 20ms, so a task still running would show up as another flatten.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(target->flattens, flattens);
}

TEST(MaintenanceTest, FailuresAreLoggedAndTheTaskGoesOn) {
  auto target = std::make_shared<FakeTarget>(0, /*flatten_fails=*/true);
  auto logger = std::make_shared<RecordingLogger>();
  // The task finds its logger through the context, so the logger is attached before the
  // cancellable context is derived.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::WithLogger(base::Background(), logger));
  Maintenance task(ctx, cancel, 10ms, target);
  while (target->flattens < 3) std::this_thread::sleep_for(1ms);
  task.Stop();
  auto lines = logger->Lines();
  // At least three failing ticks and the final flatten each log a line.
  ASSERT_GE(lines.size(), 4u);
  // Stops short of the last line, which has a different message.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, base::Level::Error);
    EXPECT_EQ(lines[i].second, "substrate compaction failure. error=flatten broke");
  }
  EXPECT_EQ(lines.back().second, "Compact failed... error=flatten broke");
}

TEST(MaintenanceTest, CancellingTheParentContextEndsTheTaskWithItsLastFlatten) {
  auto target = std::make_shared<FakeTarget>();
  auto [parent, cancel_parent] = base::Context::WithCancel(base::Background());
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  // With a period of one hour no tick comes due, so the single flatten is the one made on the way
  // out.
  Maintenance task(ctx, cancel, std::chrono::hours(1), target);
  cancel_parent();
  task.Stop();
  EXPECT_EQ(target->flattens, 1);
  EXPECT_EQ(target->gc_calls, 0);
}

}  // namespace
}  // namespace mirvanta::badger
