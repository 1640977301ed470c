#include "internal/memory/chunk_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace mirvanta::memory {
namespace {

// A chunk with a vector and a composite of `members` members, as the store
// hands them back.
std::shared_ptr<api::Chunk> FilledChunk(int n, int members) {
  std::shared_ptr<api::Chunk> chunk = NewStoredChunk();
  chunk->set_note("chunk " + std::to_string(n) + std::string(40, 'x'));
  chunk->mutable_elemental()->mutable_sparse_segmented()->set_seed(static_cast<uint64_t>(n));
  auto* set = chunk->mutable_semantic()->mutable_set()->mutable_contains();
  for (int m = 0; m < members; ++m) {
    set->add_members()->mutable_sparse_segmented()->set_seed_word("member " + std::to_string(m));
  }
  return chunk;
}

TEST(ChunkBlocksTest, AChunkOutlivesEverythingReadBesideItAndStaysWhole) {
  std::vector<std::shared_ptr<api::Chunk>> result;
  for (int n = 0; n < 400; ++n) result.push_back(FilledChunk(n, 8));
  std::shared_ptr<api::Chunk> kept = result[123];
  const std::string before = kept->SerializeAsString();
  result.clear();
  // Reading on: new chunks go into blocks of their own, never over it.
  for (int n = 0; n < 400; ++n) result.push_back(FilledChunk(1000 + n, 8));
  result.clear();
  EXPECT_EQ(kept->SerializeAsString(), before);
  EXPECT_EQ(kept->semantic().set().contains().members(7).sparse_segmented().seed_word(),
            "member 7");
  // It may still change like any chunk.
  kept->set_weight(9);
  kept->mutable_ref()->set_namespace_("words");
  EXPECT_EQ(kept->weight(), 9u);
}

TEST(ChunkBlocksTest, ChunksShareBlocksOfBoundedSize) {
  std::vector<std::shared_ptr<api::Chunk>> chunks;
  for (int n = 0; n < 2000; ++n) chunks.push_back(FilledChunk(n, 8));
  std::vector<const google::protobuf::Arena*> arenas;
  for (const auto& c : chunks) {
    ASSERT_NE(c->GetArena(), nullptr);
    if (arenas.empty() || arenas.back() != c->GetArena()) arenas.push_back(c->GetArena());
  }
  EXPECT_GT(arenas.size(), 1u) << "a full block is left for a new one";
  EXPECT_LT(arenas.size(), chunks.size() / 10) << "many chunks to a block";
}

TEST(ChunkBlocksTest, ChunksMadeOnOneThreadAreReadChangedAndDroppedOnOthers) {
  std::vector<std::shared_ptr<api::Chunk>> chunks;
  std::thread([&] {
    for (int n = 0; n < 500; ++n) chunks.push_back(FilledChunk(n, 4));
  }).join();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < chunks.size(); i += 4) {
        EXPECT_EQ(chunks[i]->elemental().sparse_segmented().seed(), i);
        chunks[i]->set_note("changed on another thread");
        FilledChunk(static_cast<int>(i), 2);  // a block of this thread's own, dropped at once
        chunks[i].reset();
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace mirvanta::memory
