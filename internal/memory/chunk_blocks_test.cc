#include "internal/memory/chunk_blocks.h"

#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/codec.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/sequence.h"
#include "internal/hv/test_vectors.h"
#include "internal/memory/memory_testing.h"

namespace mirvanta::memory {
namespace {

using hv::test_vectors::k8;
using hv::test_vectors::Ptr;
using testing::HeapInUse;
using testing::HeapIsMeasured;

Ptr Word(hv::Model model, const std::string& w) {
  return hv::test_vectors::P(hv::Domain(0).NewSparseSegmentedFromSeedWord(model, w).value());
}

std::vector<Ptr> Words(hv::Model model, int n) {
  std::vector<Ptr> out;
  for (int i = 0; i < n; ++i) out.push_back(Word(model, "w" + std::to_string(i)));
  return out;
}

api::HyperBinaryProto Form(const hv::HyperBinary& hb) { return **hv::ProtoLoad(hb); }

// Stored chunks of the shapes the producers write, in their wire form.
struct Shape {
  std::string name;
  std::string stored;
};

std::vector<Shape> Shapes() {
  std::vector<Shape> out;
  const auto add = [&](std::string name, const api::Chunk& chunk) {
    out.push_back({std::move(name), *api::EncodeBinary(chunk)});
  };
  for (hv::Model model : {hv::Model::MODEL_64K_8BIT, hv::Model::MODEL_16M_12BIT}) {
    const std::string m = "model " + std::to_string(static_cast<int>(model)) + " ";
    api::Chunk terminal;
    terminal.set_note("w1");
    *terminal.mutable_elemental() = Form(*Word(model, "w1"));
    terminal.mutable_ref()->set_namespace_("w");
    terminal.mutable_ref()->set_token("w1");
    add(m + "terminal", terminal);
    for (int n : {4, 16, 64}) {
      api::Chunk set;
      set.set_note("s" + std::to_string(n));
      *set.mutable_elemental() = Form(*hv::test_vectors::Seeded(model, 77 + n));
      *set.mutable_semantic() = Form(**hv::NewSet(hv::Domain(0), Words(model, n)));
      add(m + "set of " + std::to_string(n), set);
      api::Chunk seq = set;
      *seq.mutable_semantic() = Form(**(*hv::NewSequence(hv::Domain(0), Words(model, n)))->Compose(5));
      add(m + "composed sequence of " + std::to_string(n), seq);
    }
    // A vector without a recipe is stored by its packed offsets.
    Ptr a = Word(model, "a"), b = Word(model, "b");
    api::Chunk packed;
    *packed.mutable_elemental() = Form(*hv::test_vectors::Seeded(model, 3));
    *packed.mutable_semantic() = Form(*hv::test_vectors::P(*hv::bind(0, {a.get(), b.get()})));
    packed.set_note(std::string(40, 'n'));
    packed.set_domain("a domain name longer than a short string");
    add(m + "packed vector", packed);
  }
  api::Chunk nested;
  nested.set_note("sets of sets");
  std::vector<Ptr> inner;
  for (int i = 0; i < 6; ++i) inner.push_back(*hv::NewSet(hv::Domain(0), Words(k8, 3 + i)));
  *nested.mutable_semantic() = Form(**hv::NewSet(hv::Domain(0), inner));
  nested.mutable_extra()->set_type_url("type.googleapis.com/mirvanta.api.ChunkReference");
  nested.mutable_extra()->set_value(std::string(30, 'x'));
  add("set of sets with extra", nested);
  return out;
}

TEST(StoredChunkTest, DecodesIntoAFirstBlockSizedForIt) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name + ", " + std::to_string(s.stored.size()) + " bytes stored");
    std::shared_ptr<api::Chunk> chunk = NewStoredChunk(s.stored);
    google::protobuf::Arena* arena = chunk->GetArena();
    ASSERT_NE(arena, nullptr);
    const uint64_t first = arena->SpaceAllocated();
    ASSERT_TRUE(api::DecodeBinary(s.stored, chunk.get()).ok());
    EXPECT_EQ(chunk->SerializeAsString(), s.stored);
    // Decoding takes no block beyond the first, and leaves little of it
    // (what the rounding to a size class adds).
    EXPECT_EQ(arena->SpaceAllocated(), first);
    const uint64_t used = arena->SpaceUsed();
    EXPECT_LE(first, used + used / 4 + 320) << "used " << used << " of " << first;

    // Read for a reference, it takes the one it is found under in place.
    std::shared_ptr<api::Chunk> referred = NewStoredChunkForReference(s.stored);
    ASSERT_TRUE(api::DecodeBinary(s.stored, referred.get()).ok());
    const uint64_t before = referred->GetArena()->SpaceAllocated();
    api::ChunkReference ref;
    ref.set_domain("d");
    ref.set_namespace_("words");
    ref.set_token("w1234");
    *referred->mutable_ref() = ref;
    EXPECT_EQ(referred->GetArena()->SpaceAllocated(), before);
  }
}

TEST(StoredChunkTest, AKeptChunkHoldsWhatItsOwnMessagesTake) {
  // The same chunks decoded on the heap, one allocation per message, are
  // the measure: a chunk of its own arena holds about what they do.
  if (!HeapIsMeasured()) GTEST_SKIP() << "the heap in use is not measured here";
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    constexpr int kChunks = 200;
    std::vector<std::shared_ptr<api::Chunk>> kept;
    kept.reserve(kChunks);
    size_t before = HeapInUse();
    for (int i = 0; i < kChunks; ++i) {
      auto chunk = std::make_shared<api::Chunk>();
      ASSERT_TRUE(api::DecodeBinary(s.stored, chunk.get()).ok());
      kept.push_back(std::move(chunk));
    }
    const size_t on_heap = (HeapInUse() - before) / kChunks;
    kept.clear();

    // Keeping every tenth chunk read keeps a tenth of the memory, once the
    // thread that read them and dropped the rest has ended (a thread keeps
    // some of what it dropped for its next reads).
    before = HeapInUse();
    std::thread([&] {
      std::vector<std::shared_ptr<api::Chunk>> read;
      for (int i = 0; i < kChunks * 10; ++i) {
        auto chunk = NewStoredChunk(s.stored);
        ASSERT_TRUE(api::DecodeBinary(s.stored, chunk.get()).ok());
        if (i % 10 == 0) kept.push_back(chunk);
        read.push_back(std::move(chunk));
      }
    }).join();
    const size_t own = (HeapInUse() - before) / kChunks;
    // The arena's own bookkeeping weighs on the smallest chunks only; the
    // rounding to a size class adds at most a quarter.
    EXPECT_LE(own, on_heap < 2048 ? on_heap * 3 / 2 : on_heap * 13 / 10)
        << "own arena " << own << ", on the heap " << on_heap;
    // What the chunk says it holds is what it holds, within the allocator's
    // rounding.
    const size_t told = StoredChunkBytes(kept.front());
    EXPECT_GE(own + own / 10 + 128, told);
    EXPECT_LE(own, told + told / 10 + 128);
  }
}

// A thread keeps the memory of chunks it dropped for the chunks it reads
// next, says so once it keeps more than 1 MiB, and gives all of it back to
// GiveBackKept (called from another thread) or when it ends.
std::atomic<int> kept_notes{0};

TEST(StoredChunkTest, DroppedMemoryIsReusedAndGivenBackOnRequestOrAtTheThreadsEnd) {
  if (!HeapIsMeasured()) GTEST_SKIP() << "the heap in use is not measured here";
  const std::string stored = Shapes()[6].stored;  // a set of 16 members, about 5 KiB
  SetKeptNote([] { kept_notes.fetch_add(1); });
  (void)GiveBackKept();
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "given back on request" : "given back at the thread's end");
    const int notes = kept_notes.load();
    const size_t before = HeapInUse();
    std::vector<size_t> after_rounds;
    std::mutex mu;
    std::condition_variable cv;
    bool read = false, given = false;
    std::thread reader([&] {
      for (int round = 0; round < 3; ++round) {
        std::vector<std::shared_ptr<api::Chunk>> result;
        for (int i = 0; i < 4000; ++i) {
          result.push_back(NewStoredChunk(stored));
          ASSERT_TRUE(api::DecodeBinary(stored, result.back().get()).ok());
        }
        result.clear();
        after_rounds.push_back(HeapInUse());
      }
      std::unique_lock lock(mu);
      read = true;
      cv.notify_all();
      cv.wait(lock, [&] { return given; });
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return read; });
    }
    // The later rounds read into what the first one dropped.
    ASSERT_EQ(after_rounds.size(), 3u);
    EXPECT_GT(after_rounds[0], before + (size_t{10} << 20)) << "the first round's memory is kept";
    EXPECT_LE(after_rounds[2], after_rounds[0] + (size_t{256} << 10));
    EXPECT_GT(kept_notes.load(), notes);
    if (asked) {
      EXPECT_GT(GiveBackKept(), size_t{10} << 20);
      EXPECT_LE(HeapInUse(), before + (size_t{64} << 10)) << "while its thread still runs";
      EXPECT_EQ(GiveBackKept(), 0u);
    }
    {
      std::lock_guard lock(mu);
      given = true;
    }
    cv.notify_all();
    reader.join();
    EXPECT_LE(HeapInUse(), before + (size_t{64} << 10));
  }
  SetKeptNote(nullptr);
}

TEST(StoredChunkTest, AChunkOutlivesEverythingReadBesideItAndStaysWhole) {
  const std::vector<Shape> shapes = Shapes();
  std::vector<std::shared_ptr<api::Chunk>> result;
  for (int n = 0; n < 400; ++n) {
    const std::string& stored = shapes[n % shapes.size()].stored;
    result.push_back(NewStoredChunk(stored));
    ASSERT_TRUE(api::DecodeBinary(stored, result.back().get()).ok());
  }
  std::shared_ptr<api::Chunk> kept = result[123];
  const std::string before = kept->SerializeAsString();
  result.clear();
  for (int n = 0; n < 400; ++n) result.push_back(NewStoredChunk(shapes[0].stored));
  result.clear();
  EXPECT_EQ(kept->SerializeAsString(), before);
  // It may still change like any chunk, past its first block too.
  const uint64_t first = kept->GetArena()->SpaceAllocated();
  for (int i = 0; i < 200; ++i) {
    kept->mutable_semantic()->mutable_set()->mutable_contains()->add_members()->set_stable_hash(i);
  }
  kept->set_weight(9);
  EXPECT_GT(kept->GetArena()->SpaceAllocated(), first);
  EXPECT_GT(StoredChunkBytes(kept), first);
  EXPECT_EQ(kept->weight(), 9u);
}

TEST(StoredChunkTest, ChunksMadeOnOneThreadAreReadChangedAndDroppedOnOthers) {
  const std::string stored = Shapes()[2].stored;
  std::vector<std::shared_ptr<api::Chunk>> chunks;
  std::thread([&] {
    for (int n = 0; n < 500; ++n) {
      chunks.push_back(NewStoredChunk(stored));
      ASSERT_TRUE(api::DecodeBinary(stored, chunks.back().get()).ok());
      chunks.back()->set_weight(static_cast<uint32_t>(n));
    }
  }).join();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < chunks.size(); i += 4) {
        EXPECT_EQ(chunks[i]->weight(), i);
        chunks[i]->set_note("changed on another thread, in a string too long to stay inline");
        EXPECT_GT(StoredChunkBytes(chunks[i]), stored.size());
        chunks[i].reset();
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(StoredChunkTest, BytesOfAnythingElseAreNoChunk) {
  // Not a chunk, cut short, or no bytes: a chunk still comes, and only the
  // decoding refuses the bytes.
  const std::string set = Shapes()[2].stored;
  for (const std::string& bytes :
       {std::string(), std::string("\xff\xff\xff"), set.substr(0, set.size() / 2),
        std::string(1000, '\x12'), std::string("\x0b\x0c", 2)}) {
    std::shared_ptr<api::Chunk> chunk = NewStoredChunk(bytes);
    ASSERT_NE(chunk, nullptr);
    EXPECT_GT(StoredChunkBytes(chunk), 0u);
    (void)api::DecodeBinary(bytes, chunk.get());
  }
  EXPECT_NE(NewStoredChunk(), nullptr);
  EXPECT_EQ(StoredChunkBytes(std::make_shared<api::Chunk>()), 0u);
  // A nesting deeper than the walk goes is estimated, not walked.
  std::string deep = "x";
  for (int i = 0; i < 100; ++i) {
    std::string outer = "\x1a";  // field 3, length-delimited: the semantic vector
    outer.push_back(static_cast<char>(deep.size() < 128 ? deep.size() : 127));
    deep = outer + deep.substr(0, 127);
  }
  EXPECT_GT(EstimateStoredChunk(deep).arena, 0u);
}

}  // namespace
}  // namespace mirvanta::memory
