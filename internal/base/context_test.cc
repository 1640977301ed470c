/*
 * Exercises the logger helpers and contexts together: field formatting, logger lookup through
 * derived contexts, and cancellation that passes down but not up. Recording keeps what it
 * receives, so a test can look at the entries afterwards. One test uses a second thread to check
 * that a cancel ends a wait.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mirvanta::base {
namespace {

class Recording : public Logger {
 public:
  void Log(Level level, std::string_view message, std::span<const Field> fields) override {
    // The message is copied and only the number of fields is kept, because the view and the span
    // may refer to temporaries that end with the logging call.
    entries.push_back({level, std::string(message), fields.size()});
  }
  struct Entry {
    Level level;
    std::string message;
    size_t fields;
  };
  std::vector<Entry> entries;
};

TEST(LoggerTest, Uint64HexIsZeroPaddedLowercase) {
  struct Case {
    uint64_t value;
    const char* text;
  } cases[] = {
      {255, "0x00000000000000ff"},
      {0, "0x0000000000000000"},
      {0xDEADBEEFCAFEF00Dull, "0xdeadbeefcafef00d"},
  };
  for (const auto& c : cases) {
    Field f = Uint64Hex("seed", c.value);
    EXPECT_EQ(f.key, "seed");
    EXPECT_EQ(std::get<std::string>(f.value), c.text);
    // Two characters for 0x plus sixteen digits, whatever the value.
    EXPECT_EQ(std::get<std::string>(f.value).size(), 18u);
  }
}

TEST(LoggerTest, ExtractLoggerFallsBackToTheDiscardingLogger) {
  EXPECT_EQ(ExtractLogger(nullptr), NoopLogger());
  EXPECT_EQ(ExtractLogger(Background()), NoopLogger());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  NoopLogger()->Error("boom", {Uint64Hex("id", 1), {"n", int64_t{3}}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  auto recording = std::make_shared<Recording>();
  auto ctx = Context::WithLogger(Background(), recording);
  // The child carries no logger itself, so the entry can reach recording only through its parent.
  auto [child, cancel] = Context::WithCancel(ctx);
  ExtractLogger(child)->Warn("hello", {Uint64Hex("id", 1)});
  ASSERT_EQ(recording->entries.size(), 1u);
  EXPECT_EQ(recording->entries[0].level, Level::Warn);
  EXPECT_EQ(recording->entries[0].message, "hello");
  cancel();
}

TEST(ContextTest, BackgroundIsSharedAndNeverDone) {
  EXPECT_EQ(Background(), Background());
  EXPECT_FALSE(Background()->Done());
  EXPECT_TRUE(Background()->Err().ok());
  EXPECT_EQ(Background()->logger(), nullptr);
  // With no cancellation signal, the wait sleeps out the timeout and reports false.
  EXPECT_FALSE(Background()->WaitFor(std::chrono::milliseconds(1)));
}

TEST(ContextTest, CancelReachesEveryDescendantAndWakesWaiters) {
  auto [parent, cancel] = Context::WithCancel(Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // This context has no scope of its own but shares child's, so cancelling parent has to reach it
  // through child.
  auto logged = Context::WithLogger(child, std::make_shared<Recording>());
  EXPECT_FALSE(logged->Done());

  // The cancel may land before or during the wait, and both must give true. The 30 seconds only
  // bound a failing run.
  std::thread waiter([&, c = logged] { EXPECT_TRUE(c->WaitFor(std::chrono::seconds(30))); });
  cancel();
  waiter.join();
  EXPECT_TRUE(parent->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(logged->Done());
  EXPECT_TRUE(logged->Err().Is(Code::Canceled));
  cancel();  // a second cancel does nothing more
  cancel_child();

  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late->Done()) << "a child of a cancelled context starts cancelled";
  cancel_late();
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel] = Context::WithCancel(Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel();
}

}  // namespace
}  // namespace mirvanta::base
