#include "internal/memory/consumers.h"

#include "api/codec.h"
#include "internal/hv/proto_registry.h"
#include "internal/memory/chunk_blocks.h"
#include "internal/memory/keys.h"
#include "internal/memory/storage.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;

namespace {

// The cell's key, unmarshalled into a zero key, which must be of `kind`: a
// key of another kind is a foreign cell, met with the control signal
// Aborted.
Error KeyOfKind(const Cell& c, KeyKind kind, const char* foreign, Key* key) {
  *key = Key();
  KeyKind found;
  Error err = c.key.Read([&](std::string_view data) { return key->Unmarshal(data, &found); });
  if (!err.ok()) return err;
  // The kind the key was read as is the kind asked for in every scan of
  // that kind; only a key read as another kind asks the setting again.
  if (found == kind) return Error();
  auto is_kind = key->IsKind(kind);
  if (!is_kind.ok()) return is_kind.error();
  if (!*is_kind) return Error::New(Code::Aborted, foreign);
  return Error();
}

Error DecodeChunk(const Bytes& value, api::Chunk* chunk) {
  Error err = value.Read([&](std::string_view data) { return api::DecodeBinary(data, chunk); });
  if (!err.ok()) return Error::Newf(Code::FailedPrecondition, "proto.Unmarshal: %s", err.Text().c_str());
  return Error();
}

// The same into a chunk of its own, sized for what it decodes.
Error DecodeStoredChunk(const Bytes& value, std::shared_ptr<api::Chunk>* chunk) {
  Error err = value.Read([&](std::string_view data) {
    *chunk = NewStoredChunk(data);
    return api::DecodeBinary(data, chunk->get());
  });
  if (!err.ok()) return Error::Newf(Code::FailedPrecondition, "proto.Unmarshal: %s", err.Text().c_str());
  return Error();
}

base::Result<std::shared_ptr<hv::HyperBinary>> Elemental(const std::shared_ptr<base::Context>& ctx,
                                                         const api::Chunk& chunk) {
  auto code = hv::UnloadHyperBinary(ctx, chunk.has_elemental() ? &chunk.elemental() : nullptr);
  if (!code.ok()) {
    return Error::Newf(Code::FailedPrecondition, "failed to get elemental: %s",
                       code.error().Text().c_str());
  }
  if (!*code) return Error::New(Code::FailedPrecondition, "failed to get elemental: no vector");
  return code;
}

}  // namespace

Error CellConsumerFunc::Consume(const std::shared_ptr<base::Context>& ctx, SubstrateView&,
                                const Cell& c) {
  return f_ ? f_(ctx, c) : Error();
}

Error WithoutContent::Consume(const std::shared_ptr<base::Context>& ctx, SubstrateView&,
                              const Cell& c) {
  if (!f_) return Error();
  return c.key.Read(
      [&](std::string_view key) { return f_(ctx, key, c.version, c.meta); });
}

Error ElementalFromItemMemory::Consume(const std::shared_ptr<base::Context>& ctx, SubstrateView&,
                                       const Cell& c) {
  Key key;
  Error err = KeyOfKind(c, KeyKind::kItemMemory, "not item memory key?", &key);
  if (!err.ok()) return err;
  std::shared_ptr<api::Chunk> chunk;
  err = DecodeStoredChunk(c.value, &chunk);
  if (!err.ok()) return err;
  auto code = Elemental(ctx, *chunk);
  if (!code.ok()) return code.error();
  return callback_ ? callback_(ctx, *code, chunk) : Error();
}

Error ElementalFromJumpMemory::Consume(const std::shared_ptr<base::Context>& ctx,
                                       SubstrateView& view, const Cell& c) {
  Key key;
  Error err = KeyOfKind(c, KeyKind::kJumpMemory, "not jump memory key?", &key);
  if (!err.ok()) return err;
  auto item = ChunkIfSeedExits(ctx, view, key.slot0, key.slot3, /*for_reference=*/true);
  if (!item.ok()) {
    if (item.error().misuse() != base::Misuse::None) return item.error();
    return Error::Newf(Code::FailedPrecondition, "not exists: %s", item.error().Text().c_str());
  }
  // A reference whose item is gone points at nothing: pass it over.
  if (!*item) return Error();
  auto code = Elemental(ctx, **item);
  if (!code.ok()) return code.error();
  api::Chunk jump;
  err = DecodeChunk(c.value, &jump);
  if (!err.ok()) return err;
  if (jump.has_ref()) {
    *(*item)->mutable_ref() = jump.ref();
  } else {
    (*item)->clear_ref();
  }
  return callback_ ? callback_(ctx, *code, *item) : Error();
}

}  // namespace mirvanta::memory
