/*
 * Drives InitGate with real threads: a step held back keeps Wait blocked, a failing or throwing
 * step becomes the outcome, and a second Start changes nothing. Steps capture locals of the test
 * by reference, so each test waits for the run to finish before it returns.
 */
#include "python/mirvanta/ext/init_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace mirvanta::ext {
namespace {

// A gate that is never destroyed: its thread may still be unwinding when the
// test ends. Kept reachable, so the leak checker sees it is deliberate.
InitGate& KeptGate() {
  static auto* kept = new std::vector<std::unique_ptr<InitGate>>();
  kept->push_back(std::make_unique<InitGate>());
  return *kept->back();
}

TEST(InitGateTest, WaitReturnsOnlyAfterEveryStepHasRun) {
  InitGate& gate = KeptGate();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  gate.Start({
      [&] {
        released.wait();
        ++ran;
        return base::Error();
      },
      [&] {
        ++ran;
        return base::Error();
      },
  });
  // Launched as async because a deferred task would make wait_for report deferred instead of
  // timeout. The first step is parked on `released`, so the wait of 50 ms has to run out.
  auto waiter = std::async(std::launch::async, [&] { return gate.Wait(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(gate.Finished());
  release.set_value();
  EXPECT_TRUE(waiter.get().ok());
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(gate.Finished());
}

TEST(InitGateTest, AFailingStepEndsTheRunAndEveryWaitGivesIt) {
  InitGate& gate = KeptGate();
  bool later_ran = false;
  gate.Start({
      [] { return base::Error::New(base::Code::Internal, "self-test failed"); },
      [&] {
        later_ran = true;
        return base::Error();
      },
  });
  EXPECT_EQ(gate.Wait().Text(), "self-test failed: Internal");
  EXPECT_EQ(gate.Wait().Text(), "self-test failed: Internal");
  // A plain bool is enough here: Wait returns after the run has published its outcome, so anything
  // the steps wrote is visible by now.
  EXPECT_FALSE(later_ran);
}

TEST(InitGateTest, AThrowingStepIsAFailureNotACrash) {
  InitGate& gate = KeptGate();
  gate.Start({[]() -> base::Error { throw std::runtime_error("boom"); }});
  base::Error outcome = gate.Wait();
  EXPECT_FALSE(outcome.ok());
  EXPECT_NE(outcome.Text().find("boom"), std::string::npos);
}

TEST(InitGateTest, OnlyTheFirstStartRuns) {
  InitGate& gate = KeptGate();
  std::atomic<int> runs{0};
  auto step = [&] {
    ++runs;
    return base::Error();
  };
  // Both calls pass a copy of the same step with one shared counter, so a second run would leave
  // runs at 2.
  gate.Start({step});
  gate.Start({step});
  ASSERT_TRUE(gate.Wait().ok());
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace mirvanta::ext
