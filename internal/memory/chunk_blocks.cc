#include "internal/memory/chunk_blocks.h"

#include <google/protobuf/arena.h>

namespace mirvanta::memory {

namespace {

google::protobuf::ArenaOptions BlockOptions() {
  google::protobuf::ArenaOptions options;
  // Chunks run from a few hundred bytes (a terminal) to a few kilobytes (a
  // composite of many members); blocks of this size take several each.
  options.start_block_size = 8 << 10;
  options.max_block_size = 32 << 10;
  return options;
}

struct Block {
  google::protobuf::Arena arena{BlockOptions()};
};

// The block a thread fills now; the chunks in it keep it alive too.
thread_local std::shared_ptr<Block> current;

}  // namespace

std::shared_ptr<api::Chunk> NewStoredChunk() {
  if (current == nullptr || current->arena.SpaceAllocated() >= kChunkBlockBytes) {
    current = std::make_shared<Block>();
  }
  api::Chunk* chunk = google::protobuf::Arena::CreateMessage<api::Chunk>(&current->arena);
  return std::shared_ptr<api::Chunk>(current, chunk);
}

}  // namespace mirvanta::memory
