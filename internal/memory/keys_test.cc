#include "internal/memory/keys.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/memory/memory_testing.h"

namespace mirvanta::memory {
namespace {

using testing::Bin;
using testing::ExpectRefused;
using testing::PrefixGuard;

// XXH64 of no bytes: the slot of an empty text.
constexpr uint64_t kHashOfNothing = 0xEF46DB3751D8E999ULL;

std::string BE(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

std::string MarshalOf(const Key& key) {
  auto bytes = key.Marshal();
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? bytes->ToString() : std::string();
}

TEST(KeyTest, EachKindMarshalsItsSlotsAfterItsPrefix) {
  struct Case {
    const char* name;
    base::Result<Key> key;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"node", NewSemanticNodeKey(255), "sn" + BE(255), "sn(0x00000000000000ff)"},
      {"item", NewItemMemoryKey(1, 2), "im" + BE(1) + BE(2),
       "im(0x0000000000000001, 0x0000000000000002)"},
      {"index", NewSemanticIndexEntryKey(7, 0xFFFFFFFFu), "si" + BE(7) + BE(0xFFFFFFFFu),
       "si(0x0000000000000007, 0x00000000ffffffff)"},
      {"label", NewInternalUsageKey("", ""), "IN" + BE(kHashOfNothing) + BE(kHashOfNothing),
       "IN(0xef46db3751d8e999, 0xef46db3751d8e999)"},
      {"edge", NewSemanticEdgeKey(1, 2, 3), "se" + BE(1) + BE(2) + BE(3),
       "se(0x0000000000000001, 0x0000000000000002, 0x0000000000000003)"},
      {"jump", NewJumpMemoryKey(9, "", "", 0xABCDEF), "jm" + BE(9) + BE(kHashOfNothing) +
       BE(kHashOfNothing) + BE(0xABCDEF),
       "jm(0x0000000000000009, 0xef46db3751d8e999, 0xef46db3751d8e999, 0x0000000000abcdef)"},
      {"update", NewSemanticUpdateKey(1, 2, 3, UINT64_MAX),
       "su" + BE(1) + BE(2) + BE(3) + BE(UINT64_MAX),
       "su(0x0000000000000001, 0x0000000000000002, 0x0000000000000003, 0xffffffffffffffff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key.ok()) << c.key.error().Text();
    EXPECT_EQ(Bin(MarshalOf(*c.key)), Bin(c.bytes));
    auto size = c.key->Size();
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, static_cast<int>(c.bytes.size()));
    auto text = c.key->String();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);

    // Unmarshalling the bytes into a zero key gives the key back.
    Key back;
    ASSERT_TRUE(back.Unmarshal(c.bytes).ok());
    EXPECT_TRUE(back.Equal(*c.key));
  }
}

TEST(KeyTest, ConstructorsLeaveUnusedSlotsZero) {
  auto edge = NewSemanticEdgeKey(1, 2, 3);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->Slot3(), 0u);
  auto item = NewItemMemoryKey(1, 2);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->Slot2(), 0u);
  EXPECT_EQ(item->Slot3(), 0u);
  auto index = NewSemanticIndexEntryKey(1, 0xFFFFFFFFu);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->Slot1(), 0xFFFFFFFFull);
}

TEST(KeyTest, EqualComparesEverySlotUsedOrNot) {
  Key a(0x73, 0x6e, 1, 0, 0, 0);
  Key b = a;
  EXPECT_TRUE(a.Equal(b));
  b.slot3 = 1;  // a node key uses slot0 only
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(Key().Equal(Key()));
}

TEST(KeyTest, UnmarshalKeepsSlotsItsKindDoesNotUse) {
  std::string node = MarshalOf(*NewSemanticNodeKey(42));
  Key key(0, 0, 1, 5, 6, 7);
  ASSERT_TRUE(key.Unmarshal(node).ok());
  EXPECT_EQ(key.Slot0(), 42u);
  EXPECT_EQ(key.Slot1(), 5u);
  EXPECT_EQ(key.Slot2(), 6u);
  EXPECT_EQ(key.Slot3(), 7u);
  EXPECT_FALSE(key.Equal(*NewSemanticNodeKey(42)));
}

TEST(KeyTest, UnmarshalIgnoresBytesAfterItsKind) {
  std::string item = MarshalOf(*NewItemMemoryKey(3, 4)) + "trailing";
  Key key;
  ASSERT_TRUE(key.Unmarshal(item).ok());
  EXPECT_TRUE(key.Equal(*NewItemMemoryKey(3, 4)));
}

TEST(KeyTest, UnmarshalRefusesBytesOfNoKindOrTooShort) {
  std::string item = MarshalOf(*NewItemMemoryKey(3, 4));
  struct Case {
    const char* name;
    std::string data;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", "key of 0 byte(s) has no prefix: FailedPrecondition"},
      {"one byte", "i", "key of 1 byte(s) has no prefix: FailedPrecondition"},
      {"unknown prefix", "zz" + BE(1), "unknown key with prefix (z,z): FailedPrecondition"},
      {"high byte", std::string("\xe9x"), "unknown key with prefix (\xc3\xa9,x): FailedPrecondition"},
      {"prefix only", "im", "key of 2 bytes, its kind needs 18: FailedPrecondition"},
      {"one byte short", item.substr(0, 17), "key of 17 bytes, its kind needs 18: FailedPrecondition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key key(0, 0, 9, 9, 9, 9);
    base::Error err = key.Unmarshal(c.data);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(err.RootIs(base::Code::FailedPrecondition));
    // No slot is touched by a refused read.
    EXPECT_EQ(key.Slot0(), 9u);
  }
}

TEST(KeyTest, KeyOfNoKindIsRefusedByEveryKindOperation) {
  const Key keys[] = {Key(), Key('z', 'z', 1)};
  for (const Key& key : keys) {
    EXPECT_EQ(key.Size().error().Text(), "unknown branch: FailedPrecondition");
    EXPECT_EQ(key.String().error().Text(), "unknown branch: FailedPrecondition");
    EXPECT_EQ(key.Marshal().error().Text(), "unknown branch: FailedPrecondition");
    std::array<uint8_t, 40> buf{};
    EXPECT_EQ(key.MarshalTo(buf).Text(), "unknown branch: FailedPrecondition");
    for (int k = 0; k < kKeyKindCount; ++k) {
      auto is = key.IsKind(static_cast<KeyKind>(k));
      ASSERT_TRUE(is.ok());
      EXPECT_FALSE(*is);
    }
  }
}

TEST(KeyTest, MarshalToWritesOnlyItsSizeAndRefusesShortBuffers) {
  Key key = *NewSemanticNodeKey(1);
  std::array<uint8_t, 12> buf;
  buf.fill(0xAA);
  ASSERT_TRUE(key.MarshalTo(buf).ok());
  EXPECT_EQ(buf[0], 's');
  EXPECT_EQ(buf[9], 1);
  EXPECT_EQ(buf[10], 0xAA);
  EXPECT_EQ(buf[11], 0xAA);

  std::array<uint8_t, 9> small;
  small.fill(0xAA);
  ExpectRefused(key.MarshalTo(small), base::Misuse::IndexOutOfRange);
  EXPECT_EQ(small[0], 0xAA);
}

TEST(KeyTest, KindTestsEachReadTheirOwnSetting) {
  PrefixGuard guard;
  Key item = *NewItemMemoryKey(1, 2);
  guard.Set(KeyKind::kSemanticNode, "im");
  // Node keys are tested first, so the item key is taken for one ...
  EXPECT_EQ(*item.Size(), 10);
  EXPECT_EQ(*item.String(), "im(0x0000000000000001)");
  EXPECT_EQ(MarshalOf(item).size(), 10u);
  // ... while each kind test still answers for its own setting.
  EXPECT_TRUE(*item.IsItemMemoryKey());
  EXPECT_TRUE(*item.IsSemanticNodeKey());
  EXPECT_FALSE(*item.IsJumpMemoryKey());
}

TEST(KeyTest, ReplacedPrefixChangesNewKeysAndOrphansOldOnes) {
  PrefixGuard guard;
  Key before = *NewItemMemoryKey(1, 2);
  std::string before_bytes = MarshalOf(before);
  guard.Set(KeyKind::kItemMemory, "Xm");
  Key after = *NewItemMemoryKey(1, 2);
  EXPECT_EQ(after.prefix0, 'X');
  EXPECT_FALSE(*before.IsItemMemoryKey());
  EXPECT_EQ(before.String().error().Text(), "unknown branch: FailedPrecondition");
  Key back;
  EXPECT_EQ(back.Unmarshal(before_bytes).Text(), "unknown key with prefix (i,m): FailedPrecondition");
}

TEST(KeyTest, ShortPrefixSettingIsRefusedWhereverItIsConsulted) {
  PrefixGuard guard;
  Key jump = *NewJumpMemoryKey(1, "n", "t", 2);
  Key node = *NewSemanticNodeKey(1);

  guard.Set(KeyKind::kItemMemory, "");
  // Every kind determination consults the item setting after the node one.
  ExpectRefused(jump.Size(), base::Misuse::BadValue);
  ExpectRefused(jump.IsItemMemoryKey(), base::Misuse::BadValue);
  ExpectRefused(NewItemMemoryKey(1, 2), base::Misuse::BadValue);
  ExpectRefused(ItemMemoryPrefixWithDomain(1), base::Misuse::BadValue);
  ExpectRefused(ItemMemoryPrefix(1, 2), base::Misuse::BadValue);
  ExpectRefused(KindScanPrefix(KeyKind::kItemMemory), base::Misuse::BadValue);
  // A node key is found before the item setting is looked at.
  EXPECT_EQ(*node.Size(), 10);

  // A one-byte setting is refused only when its byte matches.
  guard.Set(KeyKind::kItemMemory, "i");
  EXPECT_EQ(*jump.Size(), 34);
  EXPECT_FALSE(*jump.IsItemMemoryKey());
  Key i_key('i', 'x', 1, 2);
  ExpectRefused(i_key.Size(), base::Misuse::BadValue);
  ExpectRefused(i_key.IsItemMemoryKey(), base::Misuse::BadValue);
  ExpectRefused(NewItemMemoryKey(1, 2), base::Misuse::BadValue);
  Key back;
  ExpectRefused(back.Unmarshal(std::string("ix") + BE(1) + BE(2)), base::Misuse::BadValue);

  // A longer setting gives its first two bytes to keys and whole to scans.
  guard.Set(KeyKind::kItemMemory, "imX");
  EXPECT_EQ(NewItemMemoryKey(1, 2)->prefix1, 'm');
  EXPECT_EQ(KindScanPrefix(KeyKind::kItemMemory)->ToString(), "imX");
}

TEST(KeyTest, SettingSharesItsBlockWithTheSequenceItWasGiven) {
  PrefixGuard guard;
  auto slice = base::Slice<uint8_t>::FromVector({'q', 'q'});
  ItemMemoryKeyPrefix()->Assign(slice);
  EXPECT_EQ(NewItemMemoryKey(1, 2)->prefix0, 'q');
  ASSERT_TRUE(slice.Set(0, 'w').ok());  // an element change through the caller's header
  EXPECT_EQ(NewItemMemoryKey(1, 2)->prefix0, 'w');
  slice.Append('z');  // an append does not change the setting's length
  EXPECT_EQ(ItemMemoryKeyPrefix()->Value().size(), 2u);
}

TEST(KeyTest, SizeSettingsAreFixedAtLoadAndReadByNothingElse) {
  EXPECT_EQ(SemanticNodeKeySize()->Get(), 10);
  EXPECT_EQ(InternalUsageKeySize()->Get(), 18);
  EXPECT_EQ(SemanticEdgeKeySize()->Get(), 26);
  EXPECT_EQ(SemanticUpdateKeySize()->Get(), 34);
  SemanticEdgeKeySize()->Set(5);
  EXPECT_EQ(SemanticEdgeKeySize()->Get(), 5);
  EXPECT_EQ(MarshalOf(*NewSemanticEdgeKey(1, 2, 3)).size(), 26u);
  SemanticEdgeKeySize()->Set(26);
}

TEST(KeyPrefixTest, BuildersGiveTheLeadingBytesOfTheirKeys) {
  EXPECT_EQ(Bin(PrefixWithOneSlot('i', 'm', 5).ToString()), Bin(ItemMemoryPrefixWithDomain(5)->ToString()));
  EXPECT_EQ(PrefixWithTwoSlots('a', 'b', 1, 2).ToString(), "ab" + BE(1) + BE(2));
  EXPECT_EQ(PrefixWithThreeSlots('a', 'b', 1, 2, 3).ToString(), "ab" + BE(1) + BE(2) + BE(3));

  std::string item = MarshalOf(*NewItemMemoryKey(5, 0x1234ABCDull << 32));
  std::string domain = ItemMemoryPrefixWithDomain(5)->ToString();
  EXPECT_EQ(domain.size(), 10u);
  EXPECT_EQ(item.substr(0, 10), domain);
  std::string hint = ItemMemoryPrefix(5, 0x1234)->ToString();
  EXPECT_EQ(hint.size(), 12u);
  EXPECT_EQ(item.substr(0, 12), hint);
  EXPECT_NE(item.substr(0, 12), ItemMemoryPrefix(5, 0x1235)->ToString());
  // Only the low 16 bits of the hint count.
  std::string wide = ItemMemoryPrefix(5, 0x12345)->ToString();
  EXPECT_EQ(Bin(wide.substr(10)), Bin("\x23\x45"));

  std::string jump_a = MarshalOf(*NewJumpMemoryKey(5, "ns", "tok", 1));
  std::string jump_b = MarshalOf(*NewJumpMemoryKey(5, "ns", "tok", 2));
  std::string ref = JumpMemoryPrefixWithRef(5, "ns", "tok")->ToString();
  std::string ns = JumpMemoryPrefixWithDomainNamespace(5, "ns")->ToString();
  std::string jdomain = JumpMemoryPrefixWithDomain(5)->ToString();
  EXPECT_EQ(ref.size(), 26u);
  EXPECT_EQ(ns.size(), 18u);
  EXPECT_EQ(jdomain.size(), 10u);
  for (const std::string& key : {jump_a, jump_b}) {
    EXPECT_EQ(key.substr(0, 26), ref);
    EXPECT_EQ(key.substr(0, 18), ns);
    EXPECT_EQ(key.substr(0, 10), jdomain);
  }
  EXPECT_NE(JumpMemoryPrefixWithRef(5, "ns", "other")->ToString(), ref);
}

// For every kind: marshalled keys read back as themselves, and their byte
// order is the order of their used slots compared as numbers.
TEST(KeyTest, MarshalledOrderIsSlotOrderAndRoundTrips) {
  std::mt19937_64 rng(12345);
  for (int k = 0; k < kKeyKindCount; ++k) {
    auto kind = static_cast<KeyKind>(k);
    SCOPED_TRACE(std::string(PrefixSettingName(kind)));
    auto prefix = *PrefixBytesOf(kind);
    int slots = SlotCount(kind);
    auto random_key = [&] {
      uint64_t s[4] = {0, 0, 0, 0};
      // Small values too, so that equal leading slots occur.
      for (int i = 0; i < slots; ++i) s[i] = rng() % 3 == 0 ? rng() % 4 : rng();
      return Key(prefix.first, prefix.second, s[0], s[1], s[2], s[3]);
    };
    for (int n = 0; n < 500; ++n) {
      Key a = random_key(), b = random_key();
      std::string ma = MarshalOf(a), mb = MarshalOf(b);
      ASSERT_EQ(ma.size(), static_cast<size_t>(KindSize(kind)));
      Key back(0, 0, 0, 0, 0, 0);
      ASSERT_TRUE(back.Unmarshal(ma).ok());
      ASSERT_TRUE(back.Equal(a));
      auto tuple = [](const Key& x) { return std::make_tuple(x.slot0, x.slot1, x.slot2, x.slot3); };
      ASSERT_EQ(ma < mb, tuple(a) < tuple(b));
    }
  }
}

// Settings replaced while other threads build and read keys: every reader
// sees one whole value, and nothing it reads is freed under it.
TEST(KeyTest, SettingsReplacedUnderRunningReadersStayWhole) {
  PrefixGuard guard;
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto key = NewItemMemoryKey(1, 2);
        if (!key.ok()) continue;  // the empty value is refused, never read past
        if (!((key->prefix0 == 'i' && key->prefix1 == 'm') ||
              (key->prefix0 == 'I' && key->prefix1 == 'M'))) {
          ++odd;
        }
        (void)ItemMemoryPrefixWithDomain(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ItemMemoryKeyPrefix()->Assign(base::Slice<uint8_t>::FromVector(
        i % 3 == 0 ? std::vector<uint8_t>{'i', 'm'}
                   : i % 3 == 1 ? std::vector<uint8_t>{'I', 'M'} : std::vector<uint8_t>{}));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
}

// Each reader thread keeps the head it last read; every kind of change, made
// on another thread while it waits, is seen at its next use: a setter's new
// sequence, an element set through the setting's own handle or through the
// caller's sequence that shares its block, an append through the setting,
// an append in place through a sequence that shares its block, and a setter
// given none.
TEST(KeyTest, ChangesMadeOnOneThreadAreSeenAtTheNextUseOnEveryOther) {
  PrefixGuard guard;
  const auto setting = ItemMemoryKeyPrefix();
  auto given = base::Slice<uint8_t>::FromVector({'a', 'b', 'c', 'd'});
  auto shorter = *given.Sub(0, 1);  // the same block, one byte long
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string expected;  // the first two bytes after it; "" when refused
  };
  const std::vector<Step> steps = {
      {"setter", [&] { setting->Assign(*given.Sub(0, 2)); }, "ab"},
      {"element through the setting",
       [&] { ASSERT_TRUE(setting->Header().Set(1, 'B').ok()); }, "aB"},
      {"element through the given sequence", [&] { ASSERT_TRUE(given.Set(0, 'A').ok()); }, "AB"},
      {"setter of a shorter sequence", [&] { setting->Assign(shorter); }, ""},
      {"append through the setting", [&] { setting->Append('x'); }, "Ax"},
      {"append in place beside it", [&] {
         auto beside = *given.Sub(0, 0);
         beside.Append('z');  // writes place 0 of the shared block
       }, "zx"},
      {"setter given none", [&] { setting->Clear(); }, ""},
      {"setter again", [&] { setting->Assign(base::Slice<uint8_t>::FromVector({'i', 'm'})); }, "im"},
  };
  constexpr int kReaders = 4;
  std::mutex mu;
  std::condition_variable cv;
  int step = -1;       // guarded by mu
  int seen = 0;        // readers done with `step`; guarded by mu
  std::vector<std::string> failures;  // guarded by mu
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      for (int s = 0; s < static_cast<int>(steps.size()); ++s) {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return step >= s; });
        }
        // Read twice: the first read after the change, then the kept one.
        for (int twice = 0; twice < 2; ++twice) {
          auto key = NewItemMemoryKey(1, 2);
          const std::string got = key.ok() ? std::string{char(key->prefix0), char(key->prefix1)} : "";
          if (got != steps[s].expected) {
            std::lock_guard lock(mu);
            failures.push_back(std::string(steps[s].what) + ": " + got);
          }
        }
        std::lock_guard lock(mu);
        ++seen;
        cv.notify_all();
      }
    });
  }
  for (int s = 0; s < static_cast<int>(steps.size()); ++s) {
    steps[s].change();
    std::unique_lock lock(mu);
    step = s;
    seen = 0;
    cv.notify_all();
    cv.wait(lock, [&] { return seen == kReaders; });
  }
  for (auto& t : readers) t.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace mirvanta::memory
