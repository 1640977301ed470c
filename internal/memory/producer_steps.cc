/*
 * Turns a finished composite into stored cells and index impressions. ProduceComposite takes the
 * substrate from the view, checks the model, derives the chunk's code from the composite's
 * signature, runs the index step if there is an index, then writes the jump cells and last returns
 * the stored item or writes a new one. Jump and item cells share one expiration and go through the
 * caller's view, while impressions go straight to the index. An error ends the sequence at once,
 * so the order of steps decides what is left behind.
 */
#include "internal/memory/producer_steps.h"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "api/codec.h"
#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/hv/ops.h"
#include "internal/hv/xxhash.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/keys.h"
#include "internal/memory/picker.h"
#include "internal/memory/storage.h"
#include "internal/memory/store_model.h"

namespace mirvanta::memory::producer_internal {

// Keeps the cause's text but replaces its code with Internal, so a caller cannot branch on the
// original code.
base::Error MarshalFailure(const base::Error& cause) {
  return base::Error::Newf(base::Code::Internal, "marshal: %s", cause.Text().c_str());
}

// The empty name is id 0 whatever D0 holds, so cells of the empty domain keep their keys when D0
// is replaced.
uint64_t DomainIdOf(std::string_view name) {
  return name.empty() ? 0 : hv::Hash64FromString(name);
}

// Adds the lifetime to the session's timestamp, or to 0 without a session: 100 and 50 give 150. A
// lifetime of 0 gives 0 and not the timestamp.
uint64_t ExpiryInstant(const api::Session* session, uint64_t expires_after) {
  if (expires_after == 0) return 0;
  uint64_t ts = session != nullptr ? session->timestamp() : 0;
  // Compared by subtraction, because the sum itself could wrap to a small value. With a timestamp
  // of max - 10 and a lifetime of 20 the result is held at max.
  if (ts > std::numeric_limits<uint64_t>::max() - expires_after) {
    return std::numeric_limits<uint64_t>::max();
  }
  return ts + expires_after;
}

base::Result<std::shared_ptr<Substrate>> HostOf(SubstrateMutableView& view) {
  std::shared_ptr<Substrate> host = view.Host();
  if (!host) return base::Error::Refuse(base::Misuse::Missing, "view without substrate?");
  return host;
}

base::Result<hv::Model> StoreModel(SubstrateMutableView& view) {
  base::Result<std::shared_ptr<Substrate>> host = HostOf(view);
  if (!host.ok()) return host.error();
  return (*host)->SO().Model();
}

// Checks the model of the picked code here, so a code of another model is rejected before it can
// become a member or a step.
base::Result<std::shared_ptr<hv::HyperBinary>> FirstCodeOf(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view,
    const std::shared_ptr<CodePicker>& picker, hv::Model model) {
  base::Result<std::shared_ptr<hv::HyperBinary>> code = FirstResult(ctx, view, picker);
  if (!code.ok()) return code.error();
  if (base::Error err = CheckModel(**code, model); !err.ok()) return err;
  return code;
}

// Links each reference with a token to the chunk. The key uses the reference's own domain, not the
// producer's, and ends in the code's low seed, so one token can lead to several chunks. A failure
// midway does not undo cells already set in the view.
base::Error WriteJumpMemory(const std::shared_ptr<base::Context>& ctx,
                            SubstrateMutableView& view, const hv::SparseSegmented& elemental,
                            uint64_t expiration, const ChunkReferenceSlice& refs) {
  // One snapshot of the sequence: elements replaced meanwhile by another
  // thread are seen whole or not at all.
  for (const std::shared_ptr<api::ChunkReference>& element : refs.ToVector()) {
    if (!element) return base::Error::Refuse(base::Misuse::Missing, "nil reference?");
    // One copy of the reference: the key and the cell come from the same
    // three texts.
    const api::ChunkReference ref = *element;
    // A reference without a token gives nothing to look up by, so it is passed over without an
    // error.
    if (ref.token().empty()) continue;
    base::Result<Key> key = NewJumpMemoryKey(DomainIdOf(ref.domain()), ref.namespace_(),
                                             ref.token(), elemental.SeedLow());
    if (!key.ok()) return key.error();
    base::Result<Bytes> raw = key->Marshal();
    if (!raw.ok()) return raw.error();
    base::Result<bool> exists = view.KeyExists(ctx, *raw);
    if (!exists.ok()) return exists.error();
    if (*exists) continue;  // an existing jump cell is never rewritten
    // The cell's value is a chunk holding just the reference; the chunk's seed is found in the
    // key.
    api::Chunk jump;
    *jump.mutable_ref() = ref;
    base::Result<std::string> value = api::EncodeBinary(jump);
    if (!value.ok()) return MarshalFailure(value.error());
    Cell cell;
    cell.key = *raw;
    cell.value = Bytes::Own(std::move(*value));
    cell.expiration = expiration;
    cell.meta = 0;
    base::Error err = view.Set(ctx, cell, true);
    if (!err.ok()) {
      return base::Error::Newf(base::Code::Internal, "Set jump memory: %s", err.Text().c_str());
    }
  }
  return base::Error();
}

base::Result<std::shared_ptr<api::Chunk>> StoredOrNewItem(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view, int32_t category,
    const hv::SparseSegmented& elemental, const hv::HyperBinary* semantic, uint64_t expiration,
    const ProducerFields& fields) {
  // One read decides: a separate existence test before the read would let
  // an item that expires in between make Produce succeed with no chunk, and
  // a failed read taken for "absent" would overwrite the stored item.
  base::Result<std::shared_ptr<api::Chunk>> stored =
      ChunkIfSeedExits(ctx, view, elemental.SeedHigh(), elemental.SeedLow());
  if (!stored.ok()) return stored.error();
  // The stored item wins unchanged: the note, extra and expiration of this produce are dropped. A
  // null result without an error is what means absent.
  if (*stored) return *stored;
  return WriteItemMemory(ctx, view, category, elemental, semantic, expiration, fields.note,
                         fields.domain, fields.extra);
}

base::Result<std::shared_ptr<api::Chunk>> ProduceComposite(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view,
    const ProducerFields& fields, int32_t category, const hv::Composite& composite,
    const IndexStep& index_step) {
  return ProduceComposite(ctx, view, fields, DomainIdOf(fields.domain), category, composite,
                          index_step);
}

base::Result<std::shared_ptr<api::Chunk>> ProduceComposite(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view,
    const ProducerFields& fields, uint64_t domain_id, int32_t category,
    const hv::Composite& composite, const IndexStep& index_step) {
  base::Result<std::shared_ptr<Substrate>> host = HostOf(view);
  if (!host.ok()) return host.error();
  hv::Model model = (*host)->SO().Model();
  // Comes before the index step and the writes, so a composite of the wrong model leaves neither
  // impressions nor cells.
  if (base::Error err = CheckModel(composite, model); !err.ok()) return err;
  // Using the signature as seed makes the identity repeatable: the same composite in the same
  // domain always leads to the same item key.
  base::Result<hv::SparseSegmented> elemental =
      hv::Domain(domain_id).NewSparseSegmentedFromSeed(model, composite.Signature());
  if (!elemental.ok()) return elemental.error();
  if (std::shared_ptr<AssociativeIndex> index = (*host)->Index()) {
    // Runs before the first cell is written, so a failing index leaves the view without cells from
    // this call.
    base::Error err = index_step(ctx, *index, **host, composite);
    if (!err.ok()) return err;
  }
  uint64_t expiration = ExpiryInstant(view.Session().get(), fields.expires_after);
  base::Error err = WriteJumpMemory(ctx, view, *elemental, expiration, fields.refs);
  if (!err.ok()) return err;
  return StoredOrNewItem(ctx, view, category, *elemental, &composite, expiration, fields);
}

// Impresses member lanes and then the whole composition's ON bits. The composition serves the
// index alone and is discarded at the end.
base::Error ImpressMembersAndWhole(const std::shared_ptr<base::Context>& ctx,
                                   AssociativeIndex& index, Substrate& host,
                                   const hv::Composite& composite,
                                   const std::function<std::string(int64_t)>& member_text,
                                   const std::string& whole_text) {
  int64_t count = composite.MemberCount();
  std::vector<uint64_t> seeds;
  std::vector<std::string> texts;
  seeds.reserve(count);
  texts.reserve(count);
  // Seeds and texts are gathered before the random draw, so a missing member fails without using
  // up a seed, and the callback below needs no lookup that could fail.
  for (int64_t i = 0; i < count; ++i) {
    base::Result<std::shared_ptr<hv::HyperBinary>> member = composite.Member(i);
    if (!member.ok()) return member.error();
    if (!*member) return base::Error::Refuse(base::Misuse::Missing, "composite member missing?");
    seeds.push_back((*member)->Core().SeedLow());
    texts.push_back(member_text(i));
  }
  uint64_t domain = composite.Core().Domain().ID();
  base::Result<uint64_t> seed = host.SO().RandomUint64();
  if (!seed.ok()) return seed.error();
  // Slots are bit positions of the whole vector: (seg + k) x S + offset in
  // unsigned 32 bits, which reaches 2^32 - 1 in the largest model.
  const uint32_t segment_size = hv::SegmentSize(composite.Model());
  const uint32_t members = static_cast<uint32_t>(count);
  // Every impression of the chunk goes to the index in one batch, made
  // once the composition and the walk of its ON bits are done (or have
  // failed: what was collected before the failure is still impressed).
  std::vector<IndexImpression> batch;
  // Room for one entry per segment from the member lanes and one per ON bit of the whole, so the
  // batch need not grow while it is filled.
  batch.reserve(size_t{2} * hv::Cardinality(composite.Model()));
  hv::LearnerCallback on_group = [&](uint32_t seg, const std::array<uint32_t, 4>& offsets,
                                     const std::array<uint32_t, 4>& picked) -> base::Error {
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t p = picked[k];
      if (p >= members) continue;  // no member supplied this segment
      // With a segment size of 256, seg 4, k 3 and offset 10 give slot 7 x 256 + 10 = 1802.
      uint32_t slot = (seg + k) * segment_size + offsets[k];
      batch.push_back({slot, seeds[p], texts[p]});
    }
    return base::Error();
  };
  base::Result<std::shared_ptr<hv::Composite>> composed =
      composite.ComposeWithCallback(*seed, on_group);
  base::Error walked;
  if (composed.ok()) {
    // Taken from the given composite, not from the composed copy: it is the seed of the chunk's
    // own code, so a match in the index leads to the stored chunk.
    const uint64_t whole = composite.Signature();
    walked = hv::EachOnBit(ctx, **composed,
                           [&](const std::shared_ptr<base::Context>&, uint32_t on_idx) {
                             batch.push_back({on_idx, whole, whole_text});
                             return base::Error();
                           });
  }
  base::Error impressed = index.ImpressAll(ctx, domain, batch);
  // An index error takes precedence over a failed composition, and that over a failed walk.
  // `walked` stays without error if the walk never ran, so the composition must be checked first.
  if (!impressed.ok()) return impressed;
  if (!composed.ok()) return composed.error();
  return walked;
}

}  // namespace mirvanta::memory::producer_internal
