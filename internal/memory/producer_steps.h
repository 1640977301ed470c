// The steps every producer shares, for the producer kinds of this package:
// the domain id and expiry rules, the jump-memory writer, the
// existing-item-or-new-item step, the whole composite sequence and the
// member-and-whole index step.
#ifndef MIRVANTA_MEMORY_PRODUCER_STEPS_H_
#define MIRVANTA_MEMORY_PRODUCER_STEPS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/hv/composite.h"
#include "internal/hv/model.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/producer.h"
#include "internal/memory/substrate.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory::producer_internal {

// "marshal: %v" (Internal) around an encoder's failure.
base::Error MarshalFailure(const base::Error& cause);

// XXH64 of the name, 0 for the empty name (not `D0`: the id chunks and
// jump cells are stored under).
uint64_t DomainIdOf(std::string_view name);

// 0 when `expires_after` is 0; otherwise the session's timestamp (0 without
// a session) plus `expires_after`, saturating at the largest instant rather
// than wrapping into the past.
uint64_t ExpiryInstant(const api::Session* session, uint64_t expires_after);

// The view's substrate, refused when the view has none.
base::Result<std::shared_ptr<Substrate>> HostOf(SubstrateMutableView& view);

// The model of the store behind `view`, refused as HostOf refuses it.
base::Result<hv::Model> StoreModel(SubstrateMutableView& view);

// The first code of `picker` over `view` (FirstResult), refused as
// CheckModel refuses it when it is not of `model`, the store's.
base::Result<std::shared_ptr<hv::HyperBinary>> FirstCodeOf(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view,
    const std::shared_ptr<CodePicker>& picker, hv::Model model);

// One jump cell per reference with a non-empty token, in list order, under
// (reference's domain id, XXH64 namespace, XXH64 token, elemental's seed);
// a reference whose key exists is skipped. Fails "marshal: %v" and "Set
// jump memory: %v" (Internal); the first failure ends the loop.
base::Error WriteJumpMemory(const std::shared_ptr<base::Context>& ctx,
                            SubstrateMutableView& view, const hv::SparseSegmented& elemental,
                            uint64_t expiration, const ChunkReferenceSlice& refs);

// The stored chunk of (elemental's domain id, seed) when the item exists
// (read once); otherwise WriteItemMemory with the given category, semantic
// and fields.
base::Result<std::shared_ptr<api::Chunk>> StoredOrNewItem(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view, int32_t category,
    const hv::SparseSegmented& elemental, const hv::HyperBinary* semantic, uint64_t expiration,
    const ProducerFields& fields);

// The index step of one composite kind: impresses the composite's bits into
// `index`, which is never null here.
using IndexStep = std::function<base::Error(const std::shared_ptr<base::Context>& ctx,
                                            AssociativeIndex& index, Substrate& host,
                                            const hv::Composite& composite)>;

// Steps 2 to 9 of a composite producer, once its composite is known: model
// (a composite of another model than the store's is refused before
// anything is written, see store_model.h), domain id, elemental code seeded
// with the signature, the index step (when the substrate has an index),
// expiry, jump cells, then the existing item or a new item cell of
// `category` with the composite as semantic.
base::Result<std::shared_ptr<api::Chunk>> ProduceComposite(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view,
    const ProducerFields& fields, int32_t category, const hv::Composite& composite,
    const IndexStep& index_step);
// The same with the chunk's domain id given, for a kind whose id does not
// follow DomainIdOf (the EAV producer's follows FromDomain).
base::Result<std::shared_ptr<api::Chunk>> ProduceComposite(
    const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view,
    const ProducerFields& fields, uint64_t domain_id, int32_t category,
    const hv::Composite& composite, const IndexStep& index_step);

// The member-and-whole index step: one composition with a seed drawn from
// the substrate's stream; every lane a member supplied is impressed at slot
// (seg + k) x S + offset under that member's core seed and
// `member_text(i)`; lanes no member supplied are skipped; then every ON bit
// of the composition under the composite's signature and `whole_text`. The
// domain argument is the domain id of the composite's own core.
base::Error ImpressMembersAndWhole(const std::shared_ptr<base::Context>& ctx,
                                   AssociativeIndex& index, Substrate& host,
                                   const hv::Composite& composite,
                                   const std::function<std::string(int64_t)>& member_text,
                                   const std::string& whole_text);

}  // namespace mirvanta::memory::producer_internal

#endif  // MIRVANTA_MEMORY_PRODUCER_STEPS_H_
