#include "internal/memory/index_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/memory/index_testing.h"

namespace mirvanta::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::shared_ptr<base::Context> kCtx = base::Background();

uint64_t TargetOfHint(uint32_t hint, uint64_t low = 0) { return uint64_t{hint} << 48 | low; }

struct Seen {
  uint32_t hint;
  std::string debug;
  bool operator==(const Seen&) const = default;
};

// Every (hint, debug) that Iterate reports for `slot`, and its error.
std::pair<std::vector<Seen>, base::Error> Walk(const AssociativeIndex& index, uint32_t slot) {
  std::vector<Seen> out;
  base::Error err = index.Iterate(kCtx, slot, [&](const auto&, uint32_t hint, std::string_view d) {
    out.push_back({hint, std::string(d)});
    return base::Error();
  });
  return {out, err};
}

std::vector<uint32_t> Hints(const AssociativeIndex& index, uint32_t slot) {
  auto [seen, err] = Walk(index, slot);
  EXPECT_TRUE(err.ok()) << err.Text();
  std::vector<uint32_t> hints;
  for (const Seen& s : seen) hints.push_back(s.hint);
  return hints;
}

// A LoadFrom that notes the record it is given, to show the stored bytes.
std::vector<uint8_t>* last_record = nullptr;
base::Result<IndexEntry> SpyLoad16(std::span<const uint8_t> record, int64_t pt) {
  if (last_record != nullptr) last_record->assign(record.begin(), record.end());
  return IndexEntry16Layout().LoadFrom(record, pt);
}

TEST(SessionIndexTest, SameHintTwiceIsStoredTwiceAndReportedOnce) {
  PrototypeGuard guard;
  std::vector<uint8_t> record;
  last_record = &record;
  IndexEntryLayout spy = IndexEntry16Layout();
  spy.LoadFrom = &SpyLoad16;
  IndexEntryPrototype16()->Store(spy);

  auto index = MakeSession();
  ASSERT_TRUE(index->Impress(kCtx, 42, 0, 0xABCD000000000001ull, "").ok());
  ASSERT_TRUE(index->Impress(kCtx, 42, 7, 0xABCDFFFFFFFFFFFFull, "").ok());
  EXPECT_THAT(Hints(*index, 42), ElementsAre(0xABCDu));
  EXPECT_THAT(record, ElementsAre(0xAB, 0xCD, 0xAB, 0xCD));
  last_record = nullptr;
}

TEST(SessionIndexTest, IteratesDistinctHintsInFirstImpressOrder) {
  auto index = MakeSession();
  for (uint32_t h : {5u, 7u, 5u, 9u})
    ASSERT_TRUE(index->Impress(kCtx, 3, 0, TargetOfHint(h), "").ok());
  EXPECT_THAT(Hints(*index, 3), ElementsAre(5u, 7u, 9u));
  EXPECT_THAT(Hints(*index, 4), ElementsAre());
  EXPECT_THAT(Hints(*index, 0xFFFFFFFFu), ElementsAre());

  // Past the room reserved at first use, in many slots, the extreme hints
  // included: the record grows and keeps its order.
  std::vector<uint32_t> want;
  for (uint32_t h = 0; h < 40; ++h) want.push_back(h * 1681 % 65536);
  want.push_back(65535);
  for (uint32_t slot : {0u, 1u, 0xFFFFFFFFu}) {
    for (int round = 0; round < 3; ++round) {
      for (uint32_t h : want)
        ASSERT_TRUE(index->Impress(kCtx, slot, 0, TargetOfHint(h, round), "").ok());
    }
    EXPECT_THAT(Hints(*index, slot), ElementsAreArray(want));
  }
}

TEST(SessionIndexTest, CallbackFailureEndsTheIterationAndIsReturned) {
  auto index = MakeSession();
  for (uint32_t h : {1u, 2u, 3u}) ASSERT_TRUE(index->Impress(kCtx, 0, 0, TargetOfHint(h), "").ok());
  const base::Error stop = base::Error::New(base::Code::Internal, "stop here");
  std::vector<uint32_t> called;
  base::Error err = index->Iterate(kCtx, 0, [&](const auto&, uint32_t hint, std::string_view) {
    called.push_back(hint);
    return called.size() == 2 ? stop : base::Error();
  });
  EXPECT_EQ(err.Text(), "stop here: Internal");
  EXPECT_THAT(called, ElementsAre(1u, 2u));
  // The seen-set of the failed iteration does not leak into the next one.
  EXPECT_THAT(Hints(*index, 0), ElementsAre(1u, 2u, 3u));
}

TEST(SessionIndexTest, DebugLayoutKeepsTheFirstLabelOfEachHint) {
  PrototypeGuard guard;
  *IndexEntryPrototype16() = *IndexEntryPrototype16Debug();
  auto index = MakeSession();
  EXPECT_EQ(index->IndexEntryPrototype().Stride(), 16);
  ASSERT_TRUE(index->Impress(kCtx, 1, 0, TargetOfHint(8), "abcdefghijklmnopqrst").ok());
  ASSERT_TRUE(index->Impress(kCtx, 1, 0, TargetOfHint(8), "second").ok());
  ASSERT_TRUE(index->Impress(kCtx, 1, 0, TargetOfHint(9), "nine").ok());
  auto [seen, err] = Walk(*index, 1);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_THAT(seen, ElementsAre(Seen{8, "abcdefghijklm"}, Seen{9, "nine"}));

  // 16-byte entries read back by the 2-byte loader, one per stride: the
  // hints of the entries and no labels, never the label bytes as hints.
  IndexEntryLayout mixed = IndexEntry16DebugLayout();
  mixed.LoadFrom = IndexEntry16Layout().LoadFrom;
  IndexEntryPrototype16()->Store(mixed);
  auto [plain, plain_err] = Walk(*index, 1);
  ASSERT_TRUE(plain_err.ok()) << plain_err.Text();
  EXPECT_THAT(plain, ElementsAre(Seen{8, ""}, Seen{9, ""}));
}

TEST(SessionIndexTest, BrokenPrototypeIsRefusedAndTouchesNothing) {
  PrototypeGuard guard;
  auto index = MakeSession();
  ASSERT_TRUE(index->Impress(kCtx, 1, 0, TargetOfHint(4), "").ok());
  auto with = [](auto change) {
    IndexEntryLayout l = IndexEntry16Layout();
    change(l);
    return l;
  };
  struct Case {
    const char* name;
    IndexEntryLayout layout;
  };
  const Case cases[] = {
      {"zero prototype", IndexEntryLayout{}},
      {"no LoadFrom", with([](auto& l) { l.LoadFrom = nullptr; })},
      {"stride 0", with([](auto& l) { l.Stride = 0; })},
      {"negative stride", with([](auto& l) { l.Stride = -1; })},
      {"stride 1", with([](auto& l) { l.Stride = 1; })},
      {"huge stride", with([](auto& l) { l.Stride = INT64_MAX; })},
      {"32 target bits", with([](auto& l) { l.TargetTotalBitOffset = 32; })},
      {"255 target bits", with([](auto& l) { l.TargetTotalBitOffset = 255; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexEntryPrototype16()->Store(c.layout);
    base::Error impress = index->Impress(kCtx, 1, 0, TargetOfHint(5), "");
    EXPECT_TRUE(impress.RootIs(base::Code::FailedPrecondition)) << impress.Text();
    auto [seen, err] = Walk(*index, 1);
    EXPECT_TRUE(err.RootIs(base::Code::FailedPrecondition)) << err.Text();
    EXPECT_TRUE(seen.empty());
  }
  IndexEntryPrototype16()->Store(IndexEntry16Layout());
  EXPECT_THAT(Hints(*index, 1), ElementsAre(4u));
}

TEST(SessionIndexTest, RecordsOfAnotherLayoutAreRefusedNotMisread) {
  PrototypeGuard guard;
  auto index = MakeSession();
  // Slot 1: three 2-byte entries, 6 bytes: no whole number of 16-byte ones.
  for (uint32_t h : {1u, 2u, 3u}) ASSERT_TRUE(index->Impress(kCtx, 1, 0, TargetOfHint(h), "").ok());
  // Slot 2: eight 2-byte entries, 16 bytes, read as one debug entry whose
  // length byte is the high byte of the second hint, 0xF0.
  for (uint32_t h = 0; h < 8; ++h)
    ASSERT_TRUE(index->Impress(kCtx, 2, 0, TargetOfHint(0xF000 + h), "").ok());

  *IndexEntryPrototype16() = *IndexEntryPrototype16Debug();
  auto [seen1, err1] = Walk(*index, 1);
  EXPECT_TRUE(err1.RootIs(base::Code::FailedPrecondition)) << err1.Text();
  EXPECT_THAT(err1.Text(), HasSubstr("not a multiple of the stride"));
  base::Error impress = index->Impress(kCtx, 1, 0, TargetOfHint(4), "x");
  EXPECT_TRUE(impress.RootIs(base::Code::FailedPrecondition)) << impress.Text();
  auto [seen2, err2] = Walk(*index, 2);
  EXPECT_TRUE(err2.RootIs(base::Code::FailedPrecondition)) << err2.Text();
  EXPECT_THAT(err2.Text(), HasSubstr("240 bytes"));
  EXPECT_TRUE(seen1.empty());
  EXPECT_TRUE(seen2.empty());

  IndexEntryPrototype16()->Store(IndexEntry16Layout());
  EXPECT_THAT(Hints(*index, 1), ElementsAre(1u, 2u, 3u));
}

TEST(SessionIndexTest, CallbacksMayIterateOtherIndexesButNotTheirOwn) {
  auto outer = MakeSession();
  auto inner = MakeSession();
  for (uint32_t h : {1u, 2u}) {
    ASSERT_TRUE(outer->Impress(kCtx, 0, 0, TargetOfHint(h), "").ok());
    ASSERT_TRUE(inner->Impress(kCtx, 0, 0, TargetOfHint(h), "").ok());
  }
  // Each nested iteration has a seen-set of its own: the inner one reports
  // the hints the outer one has already seen.
  std::vector<std::vector<uint32_t>> inner_hints;
  base::Error err = outer->Iterate(kCtx, 0, [&](const auto&, uint32_t, std::string_view) {
    inner_hints.push_back(Hints(*inner, 0));
    return base::Error();
  });
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_THAT(inner_hints, ElementsAre(ElementsAre(1u, 2u), ElementsAre(1u, 2u)));

  base::Error nested;
  err = outer->Iterate(kCtx, 0, [&](const auto&, uint32_t, std::string_view) {
    nested = outer->Impress(kCtx, 0, 0, TargetOfHint(3), "");
    return nested;
  });
  EXPECT_NE(nested.misuse(), base::Misuse::None) << nested.Text();
  EXPECT_EQ(err.Text(), nested.Text());
  err = outer->Iterate(kCtx, 0, [&](const auto&, uint32_t, std::string_view) {
    return outer->Iterate(kCtx, 0,
                          [](const auto&, uint32_t, std::string_view) { return base::Error(); });
  });
  EXPECT_NE(err.misuse(), base::Misuse::None) << err.Text();
  // Neither refusal left anything behind.
  EXPECT_THAT(Hints(*outer, 0), ElementsAre(1u, 2u));
  EXPECT_TRUE(outer->Impress(kCtx, 0, 0, TargetOfHint(3), "").ok());
}

// Writers impress while readers iterate the same slots and a thread keeps
// storing into the layout setting. Readers check what they can see at any
// moment: distinct hints, each one impressed into that slot. At the end,
// every slot reports all its hints.
TEST(SessionIndexTest, WritersAndReadersRunTogether) {
  PrototypeGuard guard;
  auto index = MakeSession();
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr uint32_t kSlots = 64;
  constexpr int kPerWriter = 2000;
  // Writer w impresses hints w*10000 + i into slot i % kSlots.
  auto slot_of = [](int, int i) { return static_cast<uint32_t>(i) % kSlots; };
  auto hint_of = [](int w, int i) { return static_cast<uint32_t>(w * 10000 + i); };

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> iterations{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        if (!index->Impress(kCtx, slot_of(w, i), 0, TargetOfHint(hint_of(w, i), i), "").ok()) ++bad;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      // At least one pass each, even when the writers finish before a
      // reader is first scheduled.
      do {
        const uint32_t slot = rng() % kSlots;
        std::set<uint32_t> seen;
        base::Error err =
            index->Iterate(kCtx, slot, [&](const auto&, uint32_t h, std::string_view) {
              const int w = static_cast<int>(h / 10000), i = static_cast<int>(h % 10000);
              if (!seen.insert(h).second || w >= kWriters || slot_of(w, i) != slot) ++bad;
              return base::Error();
            });
        if (!err.ok()) ++bad;
        ++iterations;
      } while (!done.load());
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      IndexEntryPrototype16()->Store(IndexEntry16Layout());
      if (index->IndexEntryPrototype().Stride() != 2) ++bad;
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(iterations.load(), 0);
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    std::set<uint32_t> want;
    for (int w = 0; w < kWriters; ++w) {
      for (int i = static_cast<int>(slot); i < kPerWriter; i += kSlots) want.insert(hint_of(w, i));
    }
    std::vector<uint32_t> got = Hints(*index, slot);
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), want);
    EXPECT_EQ(got.size(), want.size());
  }
}

}  // namespace
}  // namespace mirvanta::memory
