/*
 * Checks that an index kind is found by the hint in its options, that the session and permanent
 * generators do their own checking of those options, and that a registration replaces an earlier
 * one of the same name. Lookups go from NewAssociativeIndex through the registry to a generator,
 * while some tests call the generators directly to see their own answers. The registry outlives a
 * single test, so a generator left in it must not refer to a finished test's locals. The first
 * test calls InitializeIndexKinds before its lookups, and no other test here does.
 */
#include "internal/memory/associative_index.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/memory/index_permanent.h"
#include "internal/memory/index_session.h"

namespace mirvanta::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// At namespace scope, so lambdas run on other threads can use it without a capture.
const std::shared_ptr<base::Context> kCtx = base::Background();

// The default slot_count of 0 is enough for the session kind, but the permanent generator refuses
// it, so tests that expect a permanent index pass a count.
api::IndexOpt Opt(const std::string& hint, uint32_t slot_count = 0, uint32_t noise = 16) {
  api::IndexOpt opt;
  opt.set_hint(hint);
  opt.set_slot_count(slot_count);
  opt.set_noise_multiplier_over_nominal(noise);
  return opt;
}

bool SameOpt(const api::IndexOpt& a, const api::IndexOpt& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

TEST(AssociativeIndexTest, KindsAreFoundByHint) {
  ASSERT_TRUE(InitializeIndexKinds().ok());
  api::IndexOpt opt = Opt("session", 5, 3);
  auto session = NewAssociativeIndex(kCtx, &opt);
  ASSERT_TRUE(session.ok()) << session.error().Text();
  EXPECT_TRUE(SameOpt(*(*session)->IndexOpt(), opt));
  EXPECT_EQ((*session)->IndexEntryPrototype().Stride(), 2);
  EXPECT_EQ((*session)->IndexEntryPrototype().TargetTotalBitOffset(), 16);
  // The index keeps a copy: changing the caller's options changes nothing.
  opt.set_noise_multiplier_over_nominal(99);
  EXPECT_EQ((*session)->IndexOpt()->noise_multiplier_over_nominal(), 3u);
  // The ull suffix is needed because shifting a 32-bit int by 48 is undefined. The value itself
  // does not fit in 32 bits.
  EXPECT_TRUE((*session)->Impress(kCtx, 1, 0, 1ull << 48, "").ok());

  api::IndexOpt perm = Opt("permanent", 1);
  auto permanent = NewAssociativeIndex(kCtx, &perm);
  ASSERT_TRUE(permanent.ok()) << permanent.error().Text();
  EXPECT_TRUE(SameOpt(*(*permanent)->IndexOpt(), perm));

  // "Session" and "session " differ from a registered kind only by case and by a trailing space,
  // so the match has to be exact.
  for (const char* hint : {"", "Session", "session ", "nope"}) {
    SCOPED_TRACE(hint);
    api::IndexOpt other = Opt(hint, 1);
    auto none = NewAssociativeIndex(kCtx, &other);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Text(), "not registered: FailedPrecondition");
  }
  // Null options are reported as a misuse by the caller, not as a kind that is not registered.
  auto absent = NewAssociativeIndex(kCtx, nullptr);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().misuse(), base::Misuse::Missing);
}

TEST(AssociativeIndexTest, GeneratorsRefuseWhatIsNotTheirs) {
  api::IndexOpt perm_hint = Opt("permanent", 1);
  auto session = NewSessionIndex(kCtx, &perm_hint);
  ASSERT_FALSE(session.ok());
  // Called directly, the session generator compares the hint itself and does not rely on the
  // registry having matched it.
  EXPECT_EQ(session.error().Text(), "hint mismatch?: FailedPrecondition");
  EXPECT_EQ(NewSessionIndex(kCtx, nullptr).error().misuse(), base::Misuse::Missing);

  // The permanent generator does not look at the hint, but at slot_count.
  api::IndexOpt session_hint = Opt("session", 1);
  EXPECT_TRUE(NewPermanentIndex(kCtx, &session_hint).ok());
  // Both hints fail in the same way, which shows that the zero slot_count decides and not the
  // hint.
  for (const char* hint : {"permanent", "session"}) {
    api::IndexOpt zero = Opt(hint, 0);
    auto failed = NewPermanentIndex(kCtx, &zero);
    ASSERT_FALSE(failed.ok());
    // RootIs still finds the Aborted code beneath the "creation failed: " wrapping that Text
    // shows.
    EXPECT_TRUE(failed.error().RootIs(base::Code::Aborted)) << failed.error().Text();
    EXPECT_THAT(failed.error().Text(), StartsWith("creation failed: "));
  }
  api::IndexOpt zero = Opt("permanent", 0);
  auto through_registry = NewAssociativeIndex(kCtx, &zero);
  ASSERT_FALSE(through_registry.ok());
  // The generator's root code survives the way through the registry.
  EXPECT_TRUE(through_registry.error().RootIs(base::Code::Aborted));
  EXPECT_EQ(NewPermanentIndex(kCtx, nullptr).error().misuse(), base::Misuse::Missing);
}

TEST(AssociativeIndexTest, PermanentIndexAnswersUnimplemented) {
  // The largest value a uint32_t holds; creation must accept it.
  api::IndexOpt opt = Opt("permanent", 0xFFFFFFFFu);
  auto index = NewPermanentIndex(kCtx, &opt);
  ASSERT_TRUE(index.ok()) << index.error().Text();
  base::Error impress = (*index)->Impress(kCtx, 1, 2, 3, "x");
  EXPECT_TRUE(impress.Is(base::Code::Unimplemented));
  EXPECT_EQ(impress.Text(), "Unimplemented");
  // Shows that Iterate refuses without visiting a single entry.
  bool called = false;
  base::Error iterate = (*index)->Iterate(kCtx, 1, [&](const auto&, uint32_t, std::string_view) {
    called = true;
    return base::Error();
  });
  EXPECT_TRUE(iterate.Is(base::Code::Unimplemented));
  EXPECT_FALSE(called);
  EXPECT_EQ((*index)->IndexEntryPrototype().Stride(), 2);
}

TEST(AssociativeIndexTest, RegistrationsReplaceAndRefuseNothingToRegister) {
  api::IndexOpt opt = Opt("test-kind");
  std::atomic<int> calls{0};
  ASSERT_TRUE(RegisterAssociativeIndex("test-kind", [&](const auto& ctx, const api::IndexOpt*) {
                ++calls;
                // The options passed in carry the hint "test-kind", which NewSessionIndex would
                // refuse, so the generator builds its own.
                api::IndexOpt session = Opt("session");
                return NewSessionIndex(ctx, &session);
              }).ok());
  EXPECT_TRUE(NewAssociativeIndex(kCtx, &opt).ok());
  EXPECT_EQ(calls.load(), 1);

  const base::Error reason = base::Error::New(base::Code::Internal, "kind broke");
  ASSERT_TRUE(RegisterAssociativeIndex("test-kind", [&](const auto&, const api::IndexOpt*) {
                return base::Result<std::shared_ptr<AssociativeIndex>>(reason);
              }).ok());
  // The generator's error comes back with its text unchanged, without a prefix from the registry.
  EXPECT_EQ(NewAssociativeIndex(kCtx, &opt).error().Text(), "kind broke: Internal");

  // A generator that succeeds with a null index must surface as an Internal error, not as a usable
  // result. This lambda captures nothing, so it can stay registered after the test's locals are
  // gone.
  ASSERT_TRUE(RegisterAssociativeIndex("test-kind", [](const auto&, const api::IndexOpt*) {
                return base::Result<std::shared_ptr<AssociativeIndex>>(
                    std::shared_ptr<AssociativeIndex>());
              }).ok());
  EXPECT_TRUE(NewAssociativeIndex(kCtx, &opt).error().RootIs(base::Code::Internal));

  EXPECT_EQ(RegisterAssociativeIndex("test-kind", nullptr).misuse(), base::Misuse::Missing);
}

// The registry's read lock is held while a generator runs and released on
// every way out: a registration waits for a running generator and not for
// finished ones.
TEST(AssociativeIndexTest, RegistryLockSpansTheGeneratorAndNoMore) {
  // Odd rounds find a kind and even rounds fail as not registered, so both ways out run 500 times.
  // A read lock left behind by either would block the registration below.
  for (int i = 0; i < 1000; ++i) {
    api::IndexOpt opt = Opt(i % 2 ? "session" : "missing");
    (void)NewAssociativeIndex(kCtx, &opt);
  }
  // Runs on another thread so that the wait can be bounded. The kind "test-other" is not looked
  // up, so it does not matter that NewSessionIndex would refuse that hint.
  auto quick = std::async(std::launch::async,
                          [] { return RegisterAssociativeIndex("test-other", &NewSessionIndex); });
  ASSERT_EQ(quick.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(quick.get().ok());

  // The generator signals entered once it runs, and then blocks until release is set. It can run
  // only once, since a second set_value on the same promise throws.
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  ASSERT_TRUE(RegisterAssociativeIndex("test-slow", [&](const auto& ctx, const api::IndexOpt*) {
                entered.set_value();
                release_future.wait();
                api::IndexOpt session = Opt("session");
                return NewSessionIndex(ctx, &session);
              }).ok());
  auto slow = std::async(std::launch::async, [] {
    api::IndexOpt opt = Opt("test-slow");
    return NewAssociativeIndex(kCtx, &opt).ok();
  });
  // Must come before the next registration is started, which could otherwise take the lock before
  // the slow generator holds it.
  entered.get_future().wait();
  auto waiting = std::async(
      std::launch::async, [] { return RegisterAssociativeIndex("test-other", &NewSessionIndex); });
  // The timeout is the expected result: the registration cannot finish while the generator is
  // still blocked.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Has to precede slow.get(), which would otherwise wait forever.
  release.set_value();
  EXPECT_TRUE(slow.get());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ok());
  // The slow generator refers to this test's locals.
  ASSERT_TRUE(RegisterAssociativeIndex("test-slow", &NewSessionIndex).ok());
}

}  // namespace
}  // namespace mirvanta::memory
