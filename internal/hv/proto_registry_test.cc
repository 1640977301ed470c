/*
 * Exercises option gathering, the unloader registries, the work budget, the nesting bound and
 * unloading beside concurrent registrations. Tests steer a record to a chosen unloader through its
 * hint: a number without a name looks up the empty name, and a default record looks up
 * SPARSE_SEGMENTED. The registries are shared by the whole process and entries cannot be removed,
 * so what one test registers is still there for the next. Tests that replace the SPARSE_SEGMENTED
 * unloader therefore put the built-in one back, while the empty name keeps whatever was registered
 * last.
 */
#include "internal/hv/proto_registry.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/hv/domain.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/proto_unload.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {
namespace {

using base::Code;

std::shared_ptr<base::Context> Bg() { return base::Background(); }

TEST(ProtoOptions, GatherAndPrepare) {
  EXPECT_FALSE(GatherProtoLoadConfig({}).Compact);
  EXPECT_TRUE(GatherProtoLoadConfig({Compact()}).Compact);
  EXPECT_TRUE(GatherProtoLoadConfig({Compact(), Compact()}).Compact);
  // A null option is skipped, and the one after it still applies.
  EXPECT_TRUE(GatherProtoLoadConfig({nullptr, Compact()}).Compact);
  EXPECT_EQ(Compact().get(), Compact().get());

  EXPECT_FALSE(PrepareProtoUnloaderContext(Bg(), {}).ModelHint.has_value());
  // Two hints with a null between them: both are applied in order, so the 4G model overwrites the
  // 1M model.
  ProtoUnloaderContext c = PrepareProtoUnloaderContext(
      Bg(), {WithModelHint(Model::MODEL_1M_10BIT), nullptr, WithModelHint(Model::MODEL_4G_16BIT)});
  ASSERT_TRUE(c.ModelHint.has_value());
  EXPECT_EQ(*c.ModelHint, Model::MODEL_4G_16BIT);

  // The hint keeps the model it was made with: the option is a value.
  Model m = Model::MODEL_16M_12BIT;
  // The lambda inside the option captured its own copy of m, so changing m afterwards cannot reach
  // it.
  auto hint = WithModelHint(m);
  m = Model::MODEL_64K_8BIT;
  EXPECT_EQ(*PrepareProtoUnloaderContext(Bg(), {hint}).ModelHint, Model::MODEL_16M_12BIT);

  // Option functions see the call's context.
  std::shared_ptr<base::Context> seen;
  auto spy = std::make_shared<ProtoUnloaderOptionFunc>(
      [&](const std::shared_ptr<base::Context>& ctx, ProtoUnloaderContext&) { seen = ctx; });
  PrepareProtoUnloaderContext(Bg(), {spy});
  EXPECT_EQ(seen, Bg());
}

TEST(UnloaderRegistry, DispatchFailures) {
  auto nil = UnloadHyperBinary(Bg(), nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Text(),
            "hv.UnloadHyperBinary: nil *api.HyperBinaryProto found: InvalidArgument");
  auto nil_set = UnloadHyperBinarySet(Bg(), nullptr);
  ASSERT_FALSE(nil_set.ok());
  EXPECT_EQ(nil_set.error().Text(),
            "hv.UnloadHyperBinarySet: nil *api.HyperBinarySetProto found: InvalidArgument");

  api::HyperBinaryProto p;
  // 12 has no name in the enum, so the lookup uses the empty name and the message shows the number
  // instead. This expects nothing to be registered under the empty name yet; the tests below
  // register unloaders there and leave them, so this test has to run before them.
  p.set_hint(static_cast<api::HyperBinaryProto::Hint>(12));
  auto unnamed = UnloadHyperBinary(Bg(), &p);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().Text(),
            "hv.UnloadHyperBinary: unmarshaler (12) not found.: FailedPrecondition");
  EXPECT_TRUE(unnamed.error().RootIs(Code::FailedPrecondition));

  api::HyperBinarySetProto s;
  s.set_hint(static_cast<api::HyperBinarySetProto::Hint>(7));
  auto unnamed_set = UnloadHyperBinarySet(Bg(), &s);
  ASSERT_FALSE(unnamed_set.ok());
  EXPECT_EQ(unnamed_set.error().Text(),
            "hv.UnloadHyperBinarySet: unmarshaler (7) not found.: FailedPrecondition");

  // The null check comes before the registry is touched, so "X" gains no entry in either registry.
  EXPECT_FALSE(RegisterHyperBinaryProtoUnloader("X", nullptr).ok());
  EXPECT_FALSE(RegisterHyperBinarySetProtoUnloader("X", nullptr).ok());
}

// An unloader that counts its calls and answers with a fixed vector.
class CountingUnloader final : public HyperBinaryProtoUnloader {
 public:
  explicit CountingUnloader(std::function<void()> during = {}) : during_(std::move(during)) {}
  base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
      const std::shared_ptr<base::Context>&, const api::HyperBinaryProto*,
      const ProtoUnloaderOptions&) const override {
    ++calls;
    // The callback runs after the call is counted and before the result is built, so whatever it
    // does happens while the dispatch is still open.
    if (during_) during_();
    return std::shared_ptr<HyperBinary>(
        std::make_shared<SparseSegmented>(SparseSegmented::Identity(Model::MODEL_1M_10BIT)));
  }
  // Mutable because ProtoUnload is const, and atomic because one unloader object may serve several
  // threads.
  mutable std::atomic<int> calls{0};

 private:
  std::function<void()> during_;
};

TEST(UnloaderRegistry, ReplacementAndTheEmptyName) {
  // Under the empty name an unloader receives every record whose hint has
  // no name; a name no hint has is accepted and never used.
  auto any = std::make_shared<CountingUnloader>();
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("", any).ok());
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("NO_SUCH_HINT", any).ok());
  api::HyperBinaryProto p;
  // 42 has no name, so this record goes to the unloader under the empty name. The later count of 1
  // shows that the NO_SUCH_HINT entry took no part.
  p.set_hint(static_cast<api::HyperBinaryProto::Hint>(42));
  auto got = UnloadHyperBinary(Bg(), &p);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->Model(), Model::MODEL_1M_10BIT);
  EXPECT_EQ(any->calls, 1);

  // Replacing the sparse unloader changes what every later lookup finds;
  // putting the built-in one back restores the ordinary reading.
  auto replaced = std::make_shared<CountingUnloader>();
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("SPARSE_SEGMENTED", replaced).ok());
  // A default record carries the SPARSE_SEGMENTED hint, so it reaches whichever unloader holds
  // that name at the time of the call.
  api::HyperBinaryProto plain;
  ASSERT_TRUE(UnloadHyperBinary(Bg(), &plain).ok());
  EXPECT_EQ(replaced->calls, 1);
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("SPARSE_SEGMENTED",
                                               std::make_shared<SparseConstrainedUnloader>())
                  .ok());
  auto back = UnloadHyperBinary(Bg(), &plain);
  ASSERT_TRUE(back.ok());
  // The model tells the two unloaders apart: the counting one answers in the 1M model, while the
  // built-in one reads the record's default 64K model.
  EXPECT_EQ((*back)->Model(), Model::MODEL_64K_8BIT);
  EXPECT_EQ(replaced->calls, 1);
}

TEST(UnloaderRegistry, NoLockIsHeldWhileAnUnloaderRuns) {
  // The unloader registers from inside its own run and, on another thread,
  // another registration completes while it is still running: neither would
  // finish if the dispatch held the registry lock.
  std::promise<void> other_registered;
  auto registering = std::make_shared<CountingUnloader>([&] {
    EXPECT_TRUE(
        RegisterHyperBinaryProtoUnloader("SELF_REGISTERED", std::make_shared<CountingUnloader>())
            .ok());
    std::thread other([&] {
      EXPECT_TRUE(RegisterHyperBinaryProtoUnloader("OTHER", std::make_shared<CountingUnloader>())
                      .ok());
      other_registered.set_value();
    });
    // The promise is awaited inside the unloader's own run, so it can be fulfilled in time only by
    // a registration that completes while the dispatch is still open.
    auto status = other_registered.get_future().wait_for(std::chrono::seconds(20));
    EXPECT_EQ(status, std::future_status::ready);
    // Joined before the lambda ends, because destroying a joinable std::thread terminates the
    // program.
    other.join();
  });
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("REENTRANT", registering).ok());
  api::HyperBinaryProto p;
  p.set_hint(static_cast<api::HyperBinaryProto::Hint>(77));
  // This is the registration the record uses, since 77 has no name; no hint here asks for
  // REENTRANT.
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("", registering).ok());
  ASSERT_TRUE(UnloadHyperBinary(Bg(), &p).ok());
  EXPECT_EQ(registering->calls, 1);
}

TEST(UnloaderRegistry, WorkIsCountedPerOutermostUnload) {
  // Outside an unload nothing is counted.
  EXPECT_TRUE(ChargeUnloadWork(kUnloadWorkBound).ok());
  // The second full charge would fail if the first had been kept; at depth 0 both return before
  // touching the counter.
  EXPECT_TRUE(ChargeUnloadWork(kUnloadWorkBound).ok());

  // Inside one, the bound holds across every nested call of that unload and
  // starts afresh with the next one.
  class Greedy final : public HyperBinaryProtoUnloader {
   public:
    base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
        const std::shared_ptr<base::Context>&, const api::HyperBinaryProto*,
        const ProtoUnloaderOptions&) const override {
      // One such charge is 134217729 segments and fits. A second in the same unload finds
      // 134217727 left of the 268435456 and is refused.
      if (auto err = ChargeUnloadWork(kUnloadWorkBound / 2 + 1); !err.ok()) return err;
      return std::shared_ptr<HyperBinary>(std::make_shared<SparseSegmented>());
    }
  };
  class TwoGreedy final : public HyperBinaryProtoUnloader {
   public:
    base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
        const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto*,
        const ProtoUnloaderOptions&) const override {
      // Both children are unloaded while this level is open, so they draw on one budget. Their
      // hint 100 has no name and leads to Greedy.
      api::HyperBinaryProto child;
      child.set_hint(static_cast<api::HyperBinaryProto::Hint>(100));
      auto first = UnloadHyperBinary(ctx, &child);
      if (!first.ok()) return first.error();
      return UnloadHyperBinary(ctx, &child);
    }
  };
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("", std::make_shared<Greedy>()).ok());
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("SPARSE_SEGMENTED", std::make_shared<TwoGreedy>())
                  .ok());
  api::HyperBinaryProto one;
  one.set_hint(static_cast<api::HyperBinaryProto::Hint>(100));
  // Two separate outermost unloads each take more than half the bound and both succeed, because
  // the second starts from zero again.
  EXPECT_TRUE(UnloadHyperBinary(Bg(), &one).ok());
  EXPECT_TRUE(UnloadHyperBinary(Bg(), &one).ok());
  // The default hint leads to TwoGreedy, whose second child overruns the budget that its first
  // child already used.
  api::HyperBinaryProto two;
  auto too_much = UnloadHyperBinary(Bg(), &two);
  ASSERT_FALSE(too_much.ok());
  EXPECT_TRUE(too_much.error().RootIs(Code::InvalidArgument));
  EXPECT_NE(too_much.error().Text().find("segments of work"), std::string::npos);
  // Later tests unload default and nested sparse records, so they need the built-in reading back.
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("SPARSE_SEGMENTED",
                                               std::make_shared<SparseConstrainedUnloader>())
                  .ok());
}

TEST(UnloaderRegistry, NestingIsBounded) {
  // An unloader that recurses for every record it is given, as a careless
  // registration might, is stopped at the decoding bound.
  class Recursing final : public HyperBinaryProtoUnloader {
   public:
    base::Result<std::shared_ptr<HyperBinary>> ProtoUnload(
        const std::shared_ptr<base::Context>& ctx, const api::HyperBinaryProto* p,
        const ProtoUnloaderOptions& options) const override {
      // The same shallow record is handed down each time, so the count of open levels stops the
      // recursion, not the record's own nesting.
      return UnloadHyperBinary(ctx, p, options);
    }
  };
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("RECURSING_TEST", std::make_shared<Recursing>())
                  .ok());
  ASSERT_TRUE(RegisterHyperBinaryProtoUnloader("", std::make_shared<Recursing>()).ok());
  api::HyperBinaryProto p;
  p.set_hint(static_cast<api::HyperBinaryProto::Hint>(55));
  auto got = UnloadHyperBinary(Bg(), &p);
  ASSERT_FALSE(got.ok());
  // The failure is raised at the first level past api::kMaxDepth, and every level above returns it
  // unchanged.
  EXPECT_TRUE(got.error().RootIs(Code::InvalidArgument));
  EXPECT_NE(got.error().Text().find("nested deeper"), std::string::npos);
  // The thread's count is back at zero: an ordinary unload works.
  api::HyperBinaryProto plain;
  EXPECT_TRUE(UnloadHyperBinary(Bg(), &plain).ok());
}

}  // namespace
}  // namespace mirvanta::hv

namespace mirvanta::hv {
namespace {

TEST(UnloaderRegistry, UnloadsAndRegistrationsFromManyThreads) {
  // A record with nested members, unloaded on four threads while a fifth
  // keeps registering: every unload completes with the same value.
  api::HyperBinaryProto record;
  record.set_hint(api::HyperBinaryProto::KNOT);
  record.set_model(api::MODEL_1M_10BIT);
  for (int i = 0; i < 3; ++i) {
    record.mutable_knot()->add_parts()->mutable_sparse_segmented()->set_seed(i + 1);
  }
  auto first = UnloadHyperBinary(base::Background(), &record);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // Taken before any thread starts, so the readers compare against a value made without concurrent
  // registrations.
  const uint64_t want = (*first)->StableHash();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = UnloadHyperBinary(base::Background(), &record);
        if (!got.ok() || (*got)->StableHash() != want) ++failures;
      }
    });
  }
  // The writer keeps replacing the unloader that the knot's parts use, but with one that reads
  // them the same way, so the expected hash stays valid throughout.
  std::thread writer([&] {
    while (!stop) {
      (void)RegisterHyperBinaryProtoUnloader("SPARSE_SEGMENTED",
                                             std::make_shared<SparseConstrainedUnloader>());
      (void)RegisterHyperBinaryProtoUnloader("UNUSED_NAME", std::make_shared<KnotUnloader>());
    }
  });
  // Readers are joined before stop is set, which keeps registrations going until the last unload
  // has ended. The writer loops until it sees stop, so joining it first would never return.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace mirvanta::hv
