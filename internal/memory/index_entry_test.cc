/*
 * Checks the stored bytes of both entry layouts, the round trip through a record, the refusal of
 * bad positions and lengths, and the rules for layouts and settings. Most cases are tables run in
 * a loop with the case's name in the trace. Layouts under test come from the two factory
 * functions, not from the process-wide settings, so those tests do not depend on what a setting
 * holds. The one test that changes the settings takes a guard first.
 */
#include "internal/memory/index_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/memory/index_testing.h"

namespace mirvanta::memory {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Both bytes() calls view the same array inside e, so the iterators form one range; the copy does
// not depend on the entry's lifetime.
std::vector<uint8_t> BytesOf(const IndexEntry& e) { return {e.bytes().begin(), e.bytes().end()}; }

TEST(IndexEntryTest, LayoutsStoreHintAndLabel) {
  // The low 48 bits are not zero, so a hint that took in any of them would differ from 0xABCD.
  const uint64_t target = 0xABCD123456789ABCull;
  struct Case {
    const char* name;
    IndexEntry entry;
    std::vector<uint8_t> bytes;
    std::string debug;
  };
  // Fills the entry up: 2 hint bytes, 1 length byte, 4 label bytes and 9 zeros make 16.
  const std::vector<uint8_t> zeros9(9, 0);
  std::vector<uint8_t> four = {0xAB, 0xCD, 4, 'a', 'b', 'c', 'd'};
  four.insert(four.end(), zeros9.begin(), zeros9.end());
  std::vector<uint8_t> cut = {0xAB, 0xCD, 13};
  for (char c : std::string("abcdefghijklm")) cut.push_back(static_cast<uint8_t>(c));
  // Twelve ASCII bytes and a two-byte character: the cut falls inside it.
  std::vector<uint8_t> split = {0xAB, 0xCD, 13};
  for (char c : std::string("abcdefghijkl")) split.push_back(static_cast<uint8_t>(c));
  // First byte of the pair C3 A9. The cut counts bytes, not characters, so A9 is dropped and
  // Debug() returns the incomplete character as it is.
  split.push_back(0xC3);
  std::vector<uint8_t> none = {0xAB, 0xCD, 0};
  // An empty label still takes a full 16-byte entry, with length 0 and zeros after it.
  none.resize(16, 0);
  const Case cases[] = {
      {"two bytes", IndexEntry::Hint16(target), {0xAB, 0xCD}, ""},
      {"label of 4", IndexEntry::Hint16Debug(target, "abcd"), four, "abcd"},
      {"label of 20 cut to 13", IndexEntry::Hint16Debug(target, "abcdefghijklmnopqrst"), cut,
       "abcdefghijklm"},
      {"cut inside a character", IndexEntry::Hint16Debug(target, "abcdefghijkl\xC3\xA9xyz"), split,
       "abcdefghijkl\xC3"},
      {"no label", IndexEntry::Hint16Debug(target, ""), none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(BytesOf(c.entry), ElementsAreArray(c.bytes));
    EXPECT_EQ(c.entry.Hint(), 0xABCDu);
    EXPECT_EQ(c.entry.Debug(), c.debug);
  }
  // The two ends of the hint range: 48 low bits all set do not round up into the hint, and a
  // target of all ones gives the largest hint.
  EXPECT_EQ(IndexEntry::Hint16(0x0000FFFFFFFFFFFFull).Hint(), 0u);
  EXPECT_EQ(IndexEntry::Hint16(~0ull).Hint(), 0xFFFFu);
}

TEST(IndexEntryTest, LoadFromReadsBackEveryEntryOfARecord) {
  struct Layout {
    IndexEntryLayout layout;
    const char* name;
  };
  for (const Layout& l :
       {Layout{IndexEntry16Layout(), "2-byte"}, Layout{IndexEntry16DebugLayout(), "16-byte"}}) {
    SCOPED_TRACE(l.name);
    std::vector<uint8_t> record;
    // The second target has low bits that must vanish, and the last label is 14 bytes long, one
    // more than a debug entry keeps.
    const std::vector<std::pair<uint64_t, std::string>> in = {
        {0x0005ull << 48, "five"}, {0xFFFFull << 48 | 7, ""}, {0x1234ull << 48, "a long label!!"}};
    for (const auto& [target, debug] : in) l.layout.New(target, debug).AppendTo(&record);
    ASSERT_EQ(record.size(), in.size() * static_cast<size_t>(l.layout.Stride));
    for (size_t i = 0; i < in.size(); ++i) {
      // Entries lie one stride apart: positions 0, 2, 4 in the first layout and 0, 16, 32 in the
      // second.
      auto e = l.layout.LoadFrom(record, static_cast<int64_t>(i) * l.layout.Stride);
      ASSERT_TRUE(e.ok()) << e.error().Text();
      // Compared with a freshly made entry rather than with the input, because the 2-byte layout
      // drops labels and the debug layout cuts the third one to 13 bytes.
      const IndexEntry made = l.layout.New(in[i].first, in[i].second);
      EXPECT_EQ(e->Hint(), made.Hint());
      EXPECT_EQ(e->Debug(), made.Debug());
      EXPECT_EQ(BytesOf(*e), BytesOf(made));
    }
  }
}

TEST(IndexEntryTest, LoadFromRefusesWhatLiesOutsideTheRecordOrIsCorrupt) {
  // Three bytes: one whole entry and a stray byte, so that position 2 lies inside the record but
  // has only one byte left.
  std::vector<uint8_t> two = {0xAB, 0xCD, 0x12};
  std::vector<uint8_t> sixteen(16, 0);
  std::vector<uint8_t> long_label = sixteen;
  // The smallest length that is refused; 255 below is the largest the byte can hold.
  long_label[2] = 14;
  std::vector<uint8_t> huge_label = sixteen;
  huge_label[2] = 255;
  struct Case {
    const char* name;
    IndexEntryLayout layout;
    const std::vector<uint8_t>* record;
    int64_t pt;
  };
  // Position 4 would make size minus position wrap, and INT64_MAX would overflow a sum of position
  // and size; both must be refused by the bounds check.
  const Case cases[] = {
      {"negative position", IndexEntry16Layout(), &two, -1},
      {"entry past the end", IndexEntry16Layout(), &two, 2},
      {"position past the end", IndexEntry16Layout(), &two, 4},
      {"huge position", IndexEntry16Layout(), &two, INT64_MAX},
      {"debug entry past the end", IndexEntry16DebugLayout(), &sixteen, 1},
      {"debug entry in a short record", IndexEntry16DebugLayout(), &two, 0},
      {"label length 14", IndexEntry16DebugLayout(), &long_label, 0},
      {"label length 255", IndexEntry16DebugLayout(), &huge_label, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.layout.LoadFrom(*c.record, c.pt);
    EXPECT_FALSE(e.ok());
  }
  // A bad length byte is reported as FailedPrecondition, and the text names the length found.
  auto e = IndexEntry16DebugLayout().LoadFrom(long_label, 0);
  EXPECT_TRUE(e.error().RootIs(base::Code::FailedPrecondition)) << e.error().Text();
  EXPECT_THAT(e.error().Text(), HasSubstr("14 bytes"));
}

TEST(IndexEntryTest, AddToAppendsInPlaceWhileTheBlockHasRoom) {
  auto whole = base::Slice<uint8_t>::FromVector(std::vector<uint8_t>(4, 0));
  // An empty header over the start of the same block, with the 4 bytes behind it as room to
  // append.
  auto empty = whole.Sub(0, 0);
  ASSERT_TRUE(empty.ok());
  auto record = IndexEntry::Hint16(0x1234ull << 48).AddTo(*empty);
  EXPECT_EQ(record.size(), 2u);
  // The first header covers the same place, so it sees the appended bytes.
  EXPECT_THAT(whole.ToVector(), ElementsAreArray({0x12, 0x34, 0, 0}));
  // Starts at byte 2, so its hint is at 2 and 3, the length at 4 and the label at 5; 2 + 16 bytes
  // make 18.
  record = IndexEntry::Hint16Debug(0x5678ull << 48, "x").AddTo(record);
  ASSERT_EQ(record.size(), 18u);
  EXPECT_EQ(record.At(2).value(), 0x56);
  EXPECT_EQ(record.At(4).value(), 1);
  EXPECT_EQ(record.At(5).value(), 'x');
}

TEST(IndexEntryTest, CheckRefusesBrokenLayouts) {
  // Takes the layout by value, so each case changes its own copy.
  auto with = [](IndexEntryLayout l, auto change) {
    change(l);
    return l;
  };
  struct Case {
    const char* name;
    IndexEntryLayout layout;
    const char* says;
  };
  // After the zero prototype, each case breaks a single field of a good layout, so the refusal can
  // only come from that field. The zero prototype has wrong numbers too, yet must be reported for
  // its functions, which are checked first.
  const Case cases[] = {
      {"zero prototype", IndexEntryLayout{}, "functions"},
      {"no New", with(IndexEntry16Layout(), [](auto& l) { l.New = nullptr; }), "functions"},
      {"no LoadFrom", with(IndexEntry16Layout(), [](auto& l) { l.LoadFrom = nullptr; }),
       "functions"},
      {"no ItemMemoryPrefix",
       with(IndexEntry16Layout(), [](auto& l) { l.ItemMemoryPrefix = nullptr; }), "functions"},
      {"32 target bits", with(IndexEntry16Layout(), [](auto& l) { l.TargetTotalBitOffset = 32; }),
       "32"},
      {"0 target bits", with(IndexEntry16Layout(), [](auto& l) { l.TargetTotalBitOffset = 0; }),
       "0 target"},
      {"stride 0", with(IndexEntry16Layout(), [](auto& l) { l.Stride = 0; }), "stride 0"},
      {"negative stride", with(IndexEntry16Layout(), [](auto& l) { l.Stride = -2; }), "stride -2"},
      {"stride of the other layout", with(IndexEntry16Layout(), [](auto& l) { l.Stride = 16; }),
       "stride 16"},
      {"debug layout with stride 2", with(IndexEntry16DebugLayout(), [](auto& l) { l.Stride = 2; }),
       "16-byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.layout.Check();
    EXPECT_TRUE(err.RootIs(base::Code::FailedPrecondition)) << err.Text();
    EXPECT_THAT(err.Text(), HasSubstr(c.says));
  }
  EXPECT_TRUE(IndexEntry16Layout().Check().ok());
  EXPECT_TRUE(IndexEntry16DebugLayout().Check().ok());
}

TEST(IndexEntryTest, SettingsStartWithTheTwoLayoutsAndCopiesAreIndependent) {
  // The test writes to settings that the whole process shares, hence the guard.
  PrototypeGuard guard;
  EXPECT_EQ(IndexEntryPrototype16()->TargetTotalBitOffset(), 16);
  EXPECT_EQ(IndexEntryPrototype16()->Stride(), 2);
  EXPECT_EQ(IndexEntryPrototype16Debug()->TargetTotalBitOffset(), 16);
  EXPECT_EQ(IndexEntryPrototype16Debug()->Stride(), 16);
  EXPECT_EQ(IndexEntryPrototype().Stride(), 0);
  EXPECT_EQ(IndexEntryPrototype().Load().New, nullptr);

  // An entry's prototype is a copy of the current setting of its layout.
  IndexEntryPrototype copy = IndexEntry::Hint16(0).Prototype();
  EXPECT_EQ(copy.Stride(), 2);
  // Must stay in the copy: the setting still has stride 2 on the next line.
  copy.SetStride(7);
  EXPECT_EQ(IndexEntryPrototype16()->Stride(), 2);
  EXPECT_EQ(IndexEntry::Hint16Debug(0, "").Prototype().Stride(), 16);

  // Copying the debug setting into the main one takes its functions along;
  // a later change of the debug setting does not follow.
  *IndexEntryPrototype16() = *IndexEntryPrototype16Debug();
  EXPECT_EQ(IndexEntryPrototype16()->Stride(), 16);
  // The size of 16 shows that New was copied along with the numbers.
  EXPECT_EQ(IndexEntryPrototype16()->Load().New(1ull << 48, "").size(), 16u);
  IndexEntryPrototype16Debug()->SetStride(3);
  EXPECT_EQ(IndexEntryPrototype16()->Stride(), 16);
  // A 2-byte entry reports stride 16 here, because Prototype() reads the current setting and not
  // the entry's own bytes.
  EXPECT_EQ(IndexEntry::Hint16(0).Prototype().Stride(), 16);
}

TEST(IndexEntryTest, ItemMemoryPrefixNamesTheItemsOfAHint) {
  for (const IndexEntryLayout& l : {IndexEntry16Layout(), IndexEntry16DebugLayout()}) {
    // The hint is wider than 16 bits on purpose: only 0x2345 reaches the prefix. The result is
    // "im", 8 domain bytes and 2 hint bytes, both high byte first, 12 in all.
    auto prefix = l.ItemMemoryPrefix(0x0102030405060708ull, 0x12345);
    ASSERT_TRUE(prefix.ok()) << prefix.error().Text();
    EXPECT_EQ(prefix->ToString(), std::string("im\x01\x02\x03\x04\x05\x06\x07\x08\x23\x45", 12));
  }
}

}  // namespace
}  // namespace mirvanta::memory
