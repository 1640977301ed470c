// The pickers of given values and the semantic-code picker.
#include <utility>

#include "internal/hv/proto_registry.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_chain.h"
#include "internal/memory/picker_proto.h"
#include "internal/memory/relational.h"
#include "internal/memory/storage.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;

namespace {

// A pick without a callback still does its decoding or composing first, so failures of that work
// are returned even when nobody receives the result.
Error Report(const OnPickedCode& callback, const std::shared_ptr<base::Context>& ctx,
             const std::shared_ptr<hv::HyperBinary>& code, const std::shared_ptr<api::Chunk>& chunk) {
  return callback ? callback(ctx, code, chunk) : Error();
}

Error Missing(const char* what) { return Error::Refuse(base::Misuse::Missing, what); }

// `c` composed with the next draw of `so`'s stream.
base::Result<std::shared_ptr<hv::HyperBinary>> ComposeWithDraw(const hv::Composite& c,
                                                               const hv::SparseOperation& so) {
  // The draw comes before the composition, so a composition that fails has already used up its
  // seed and a later pick tries the next one.
  base::Result<uint64_t> seed = so.RandomUint64();
  if (!seed.ok()) return seed.error();
  base::Result<std::shared_ptr<hv::Composite>> composed =
      c.ComposeWithCallback(*seed, hv::LearnerCallback());
  if (!composed.ok()) return composed.error();
  return std::shared_ptr<hv::HyperBinary>(std::move(*composed));
}

}  // namespace

Error GivenCodePicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView&,
                            const OnPickedCode& callback) {
  if (!code_) return Missing("CodeAsPicker: no code?");
  // The null chunk matters to a SemanticCode picker above this one: it makes SemanticOf look the
  // item up in the view by the code's domain and seed.
  return Report(callback, ctx, code_, nullptr);
}

base::Result<std::shared_ptr<api::CodePickerProto>> GivenCodePicker::ProtoLoad() const {
  return PickerMessage(*this);
}

Error GivenChunkPicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView&,
                             const OnPickedCode& callback) {
  if (!chunk_) return Missing("ChunkAsPicker: no chunk?");
  // An absent elemental is passed as null, because the protobuf getter would return the default
  // message and hide that the field was never set.
  base::Result<std::shared_ptr<hv::HyperBinary>> code =
      hv::UnloadHyperBinary(ctx, chunk_->has_elemental() ? &chunk_->elemental() : nullptr);
  if (!code.ok()) return code.error();
  // A result that is ok can still hold a null pointer; without this check the callback would get a
  // chunk with no code.
  if (!*code) return Missing("ChunkAsPicker: the chunk's elemental gave no code?");
  return Report(callback, ctx, *code, chunk_);
}

base::Result<std::shared_ptr<api::CodePickerProto>> GivenChunkPicker::ProtoLoad() const {
  return PickerMessage(*this);
}

Error GivenCompositePicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView&,
                                 const OnPickedCode& callback) {
  if (!composite_) return Missing("CompositeAsPicker: no composite?");
  // Seed 0 marks a composite as not yet composed. One with seed 7 is reported as the same object
  // and takes no draw, so here a missing stream in `so_` does not matter.
  if (composite_->CompositionSeed() != 0) return Report(callback, ctx, composite_, nullptr);
  base::Result<std::shared_ptr<hv::HyperBinary>> composed = ComposeWithDraw(*composite_, so_);
  if (!composed.ok()) return composed.error();
  return Report(callback, ctx, *composed, nullptr);
}

base::Result<std::shared_ptr<api::CodePickerProto>> GivenCompositePicker::ProtoLoad() const {
  return std::shared_ptr<api::CodePickerProto>();  // no message form
}

Error SemanticCodePicker::SemanticOf(const std::shared_ptr<base::Context>& ctx,
                                     SubstrateView& view, std::shared_ptr<hv::HyperBinary>* code,
                                     std::shared_ptr<api::Chunk>* chunk) {
  // The code is needed only to find a missing chunk, so a null code is accepted when the inner
  // picker supplied the chunk.
  if (!*chunk) {
    if (!*code) return Missing("SemanticCode: the inner picker reported no code?");
    base::Result<std::shared_ptr<api::Chunk>> item =
        ChunkIfSeedExits(ctx, view, hv::SeedHigh(**code), hv::SeedLow(**code));
    if (!item.ok()) return item.error();
    // A null item without an error means that the view holds none under that key. Returning a
    // failure ends the whole pick; the result is not passed over.
    if (!*item) return Error::New(Code::NotFound, "chunk not found?");
    *chunk = std::move(*item);
  }
  // Tested before decoding, since semantic() on an unset field yields an empty default message
  // instead of failing.
  if (!(*chunk)->has_semantic()) return Error::New(Code::FailedPrecondition, "no semantic?");
  base::Result<std::shared_ptr<hv::HyperBinary>> semantic =
      hv::UnloadHyperBinary(ctx, &(*chunk)->semantic());
  if (!semantic.ok()) return semantic.error();
  if (!*semantic) return Missing("SemanticCode: the chunk's semantic gave no code?");
  std::shared_ptr<hv::HyperBinary> out = std::move(*semantic);
  auto composite = std::dynamic_pointer_cast<hv::Composite>(out);
  if (composite && composite->CompositionSeed() == 0) {
    // The host is asked for only when a seed must be drawn, so plain codes and composed composites
    // work on a view that has none.
    std::shared_ptr<Substrate> host = view.Host();
    if (!host) return Missing("SemanticCode: the view has no host substrate?");
    base::Result<std::shared_ptr<hv::HyperBinary>> composed = ComposeWithDraw(*composite, host->SO());
    if (!composed.ok()) return composed.error();
    out = std::move(*composed);
  }
  *code = std::move(out);
  // On success both outputs are set, and a semantic level stacked above starts from them: it finds
  // the chunk present, reads nothing from the view and decodes the same semantic again. On failure
  // *code is unchanged, though *chunk may already hold the item that was looked up.
  return Error();
}

Error SemanticCodePicker::Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                               const OnPickedCode& callback) {
  // A chain of wrappers is picked level by level, not by recursion.
  return PickChain(ctx, view, *this, callback);
}

base::Result<std::shared_ptr<api::CodePickerProto>> SemanticCodePicker::ProtoLoad() const {
  return PickerMessage(*this);
}

// Moving `inner_` out leaves the member null, so its own destruction, which follows this body, has
// nothing to recurse into.
SemanticCodePicker::~SemanticCodePicker() { ReleasePickerChain(std::move(inner_)); }

void ReleasePickerChain(std::shared_ptr<CodePicker> p) {
  // Only the last owner takes a level apart; a level held elsewhere stays
  // whole, and so does everything below it.
  while (p && p.use_count() == 1) {
    // Takes over the level below before its wrapper is destroyed. For two semantic pickers over a
    // given code, each with one owner, the first pass frees the outer, the second the inner, and
    // the third stops at the given code.
    std::shared_ptr<CodePicker> next;
    if (auto* s = dynamic_cast<SemanticCodePicker*>(p.get())) {
      next = std::move(s->inner_);
    } else if (auto* r = dynamic_cast<RelationalPicker*>(p.get())) {
      next = std::move(r->field_);
    } else if (auto* q = dynamic_cast<SequenceMembersPicker*>(p.get())) {
      next = std::move(q->seq_);
    } else {
      // Anything else ends the walk and is destroyed in the ordinary way when `p` leaves scope,
      // including a Combined picker with the list it owns.
      break;
    }
    // The old wrapper's destructor calls this function again, but with the pointer just emptied,
    // so that call returns at once and the stack depth does not grow with the chain.
    p = std::move(next);  // the emptied level goes without recursing
  }
}

std::shared_ptr<GivenCodePicker> CodeAsPicker(std::shared_ptr<hv::HyperBinary> code) {
  return std::make_shared<GivenCodePicker>(std::move(code));
}

std::shared_ptr<GivenChunkPicker> ChunkAsPicker(std::shared_ptr<api::Chunk> chunk) {
  return std::make_shared<GivenChunkPicker>(std::move(chunk));
}

std::shared_ptr<GivenCompositePicker> CompositeAsPicker(std::shared_ptr<hv::Composite> c,
                                                        hv::SparseOperation so) {
  return std::make_shared<GivenCompositePicker>(std::move(c), std::move(so));
}

std::shared_ptr<SemanticCodePicker> SemanticCode(std::shared_ptr<CodePicker> inner) {
  return std::make_shared<SemanticCodePicker>(std::move(inner));
}

}  // namespace mirvanta::memory
