// The consumers over cells that a scan hands them; cell contents are
// outside data, so every malformed shape must give an error.
#include "internal/memory/consumers.h"

#include <string>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/test_vectors.h"
#include "internal/memory/keys.h"
#include "internal/memory/memory_testing.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;
using testing::UnreadView;
using hv::test_vectors::k8;
using hv::test_vectors::Seeded;


// The key comes back as an owned string because the tests hand it to Bytes::Borrow, which needs
// storage that outlives the cell. The result is dereferenced unchecked, so callers pass only parts
// that form a valid key.
std::string KeyBytes(const base::Result<Key>& key) { return key->Marshal()->ToString(); }

// A chunk noted "n" plus the seed (7 gives "n7"), whose elemental is the seeded vector, so a test
// can rebuild the same vector from the seed and compare. Without the elemental the bytes still
// decode, which takes the consumer past its decoding step to the elemental check.
std::string ChunkBytes(uint64_t seed, bool with_elemental = true) {
  api::Chunk chunk;
  chunk.set_note("n" + std::to_string(seed));
  if (with_elemental) {
    auto msg = hv::ProtoLoad(*Seeded(k8, seed));
    EXPECT_TRUE(msg.ok());
    *chunk.mutable_elemental() = **msg;
  }
  return *api::EncodeBinary(chunk);
}

// Runs one cell through the consumer. The callback answers OutOfRange, a code none of the
// consumer's own checks gives, so that result shows the cell got as far as the callback. The out
// pointers stay untouched when it did not.
Error ConsumeItem(const std::string& key, const std::string& value,
                  std::shared_ptr<hv::HyperBinary>* code = nullptr,
                  std::shared_ptr<api::Chunk>* chunk = nullptr) {
  UnreadView view;
  int calls = 0;
  ElementalFromItemMemory consumer([&](const std::shared_ptr<base::Context>&,
                                       const std::shared_ptr<hv::HyperBinary>& c,
                                       const std::shared_ptr<api::Chunk>& ch) {
    ++calls;
    if (code) *code = c;
    if (chunk) *chunk = ch;
    return Error::Status(Code::OutOfRange);
  });
  EXPECT_TRUE(consumer.ValueNeeded());
  Error err = consumer.Consume(base::Background(), view, Cell(Bytes::Borrow(key), Bytes::Borrow(value)));
  // At most one call, not exactly one: malformed cells must fail before the callback.
  EXPECT_LE(calls, 1);
  return err;
}

TEST(ElementalFromItemMemoryTest, GivesTheRebuiltCodeAndChunkToTheCallback) {
  std::shared_ptr<hv::HyperBinary> code;
  std::shared_ptr<api::Chunk> chunk;
  Error err = ConsumeItem(KeyBytes(NewItemMemoryKey(0, 7)), ChunkBytes(7), &code, &chunk);
  // The callback's own answer comes back unchanged.
  EXPECT_TRUE(err.Is(Code::OutOfRange));
  ASSERT_TRUE(code);
  // The code was rebuilt from its message and is a different object from the seeded one, so the
  // two are compared by hash.
  EXPECT_EQ(code->StableHash(), Seeded(k8, 7)->StableHash());
  EXPECT_EQ(chunk->note(), "n7");
}

TEST(ElementalFromItemMemoryTest, MalformedCellsFailWithTheirOwnTexts) {
  std::string item = KeyBytes(NewItemMemoryKey(0, 7));
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    Code code;
    std::string text_start;
  };
  // Each row spoils one part and keeps the other valid, so the expected text can come from one
  // check only. The garbage bytes all have the top bit set, leaving the first protobuf varint
  // unfinished.
  const Case cases[] = {
      {"jump key", KeyBytes(NewJumpMemoryKey(0, "n", "t", 7)), ChunkBytes(7), Code::Aborted,
       "not item memory key?"},
      {"short key", item.substr(0, 11), ChunkBytes(7), Code::FailedPrecondition, "key of 11 bytes"},
      {"no key", "", ChunkBytes(7), Code::FailedPrecondition, "key of 0 byte(s)"},
      {"foreign key", "zz" + std::string(16, '\0'), ChunkBytes(7), Code::FailedPrecondition,
       "unknown key with prefix (z,z)"},
      {"garbage value", item, "\xff\xff\xff", Code::FailedPrecondition, "proto.Unmarshal: "},
      {"no elemental", item, ChunkBytes(7, false), Code::FailedPrecondition,
       "failed to get elemental: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ConsumeItem(c.key, c.value);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.RootIs(c.code)) << err.Text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the decoder's own wording may follow.
    EXPECT_EQ(err.Text().rfind(c.text_start, 0), 0u) << err.Text();
  }
  // Exactly the text for the foreign kind.
  EXPECT_EQ(ConsumeItem(KeyBytes(NewJumpMemoryKey(0, "n", "t", 7)), "").Text(),
            "not item memory key?: Aborted");
}

TEST(ElementalFromJumpMemoryTest, RefusesCellsOfAnotherKind) {
  UnreadView view;
  // The empty callback is not reached: the kind check returns before the view or the value is
  // read.
  ElementalFromJumpMemory consumer(nullptr);
  std::string item = KeyBytes(NewItemMemoryKey(0, 7));
  Error err = consumer.Consume(base::Background(), view,
                               Cell(Bytes::Borrow(item), Bytes::Copy(ChunkBytes(7))));
  EXPECT_EQ(err.Text(), "not jump memory key?: Aborted");
}

TEST(FunctionConsumersTest, PassOnWhatTheyAreGivenAndNothingWithoutAFunction) {
  UnreadView view;
  auto ctx = base::Background();
  // The three numbers differ so that a mix-up shows: 7 arrives as the version and 9 as the meta,
  // while 8 is not passed on.
  Cell cell(Bytes::Copy("key"), Bytes::Copy("value"), 7, 8, 9);

  std::string seen;
  CellConsumerFunc func([&](const std::shared_ptr<base::Context>&, const Cell& c) {
    seen = c.key.ToString() + "=" + c.value.ToString();
    return Error::Status(Code::Aborted);
  });
  EXPECT_TRUE(func.ValueNeeded());
  EXPECT_TRUE(func.Consume(ctx, view, cell).Is(Code::Aborted));
  EXPECT_EQ(seen, "key=value");

  WithoutContent keys([&](const std::shared_ptr<base::Context>&, std::string_view key,
                          uint64_t version, uint8_t meta) {
    // The key view is valid only during the call, hence the copy; to_string prints the uint8_t
    // meta as a number, not a character.
    seen = std::string(key) + "@" + std::to_string(version) + "/" + std::to_string(meta);
    return Error();
  });
  EXPECT_FALSE(keys.ValueNeeded());
  EXPECT_TRUE(keys.Consume(ctx, view, cell).ok());
  EXPECT_EQ(seen, "key@7/9");

  EXPECT_TRUE(WithoutContent().Consume(ctx, view, cell).ok());
  EXPECT_TRUE(CellConsumerFunc(nullptr).Consume(ctx, view, cell).ok());
}

}  // namespace
}  // namespace mirvanta::memory
