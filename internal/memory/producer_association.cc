/*
 * Turns a root, a decorator and a target into one stored association chunk. The makers at the end
 * of the code funnel into one producer class, which holds either a finished composite or the
 * pickers to build one on each `Produce`. `Produce` settles which composite to use, wraps
 * `ImpressRootLanes` in a step bound to the note, and hands both to the shared `ProduceComposite`.
 * The step composes the association again with a fresh seed and gives the index only what the root
 * supplied, so the composition made there serves the index alone.
 */
#include "internal/memory/producer_association.h"

#include <array>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer_steps.h"
#include "internal/memory/store_model.h"

namespace mirvanta::memory {

namespace {

using HB = std::shared_ptr<hv::HyperBinary>;

// The association's index step: the lanes the decorated root (member 0)
// supplied to one composition, each under the target's seed; target lanes
// and lanes no member supplied are skipped; no whole impressions.
base::Error ImpressRootLanes(const std::shared_ptr<base::Context>& ctx, AssociativeIndex& index,
                             Substrate& host, const hv::Composite& composite,
                             const std::string& text) {
  // The index domain comes from the composite itself and not from the producer's domain name. The
  // two can differ when `FromAssociation` is given a composite that was built in another domain.
  const uint64_t domain = composite.Core().Domain().ID();
  base::Result<HB> target = composite.Member(1);
  if (!target.ok()) return target.error();
  if (!*target) return base::Error::Refuse(base::Misuse::Missing, "association target missing?");
  const uint64_t target_seed = (*target)->Core().SeedLow();
  // Drawn only after the target is known to be present, so a refused composite leaves the random
  // stream where it was.
  base::Result<uint64_t> seed = host.SO().RandomUint64();
  if (!seed.ok()) return seed.error();
  // Unsigned 32-bit slots, as every index step computes them.
  const uint32_t segment_size = hv::SegmentSize(composite.Model());
  // One batch for the index; what was collected before a failure still
  // goes in.
  std::vector<IndexImpression> batch;
  batch.reserve(hv::Cardinality(composite.Model()));
  // Called with four neighbouring segments at a time: lane k is segment seg + k, offsets[k] the
  // bit chosen within it and picked[k] the index of the member that supplied it.
  hv::LearnerCallback on_group = [&](uint32_t seg, const std::array<uint32_t, 4>& offsets,
                                     const std::array<uint32_t, 4>& picked) -> base::Error {
    for (uint32_t k = 0; k < 4; ++k) {
      if (picked[k] != 0) continue;  // the target's lane, or no member's
      // The slot is the bit's position in the whole vector. With a segment size of 256, seg 8, k 2
      // and offset 5 it is (8 + 2) * 256 + 5 = 2565. The seed stored there is the target's
      // although the bit is the root's, which is what leads a probe from root to target.
      batch.push_back({(seg + k) * segment_size + offsets[k], target_seed, text});
    }
    return base::Error();
  };
  // The result is kept rather than checked here, because the lanes gathered before a failure must
  // still reach the index.
  base::Result<std::shared_ptr<hv::Composite>> composed =
      composite.ComposeWithCallback(*seed, on_group);
  // An index failure is reported ahead of a composing failure. If both happen, the caller sees
  // only the one from the index.
  base::Error impressed = index.ImpressAll(ctx, domain, batch);
  if (!impressed.ok()) return impressed;
  return composed.ok() ? base::Error() : composed.error();
}

// Works in one of two modes, chosen by whether `assoc_` is null. The members are const and
// `Produce` keeps no result in them, so one producer can be run repeatedly, and with pickers each
// run may yield a different association.
class AssociationProducer final : public ChunkProducer {
 public:
  // Accepts any combination of nulls. An unusable one is reported by `Produce`, not here.
  AssociationProducer(std::shared_ptr<const hv::Association> assoc,
                      std::shared_ptr<CodePicker> root, std::string decorator,
                      std::shared_ptr<CodePicker> target, double weight, ProducerFields fields)
      : assoc_(std::move(assoc)),
        root_(std::move(root)),
        decorator_(std::move(decorator)),
        target_(std::move(target)),
        weight_(weight),
        fields_(std::move(fields)) {}

  base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                    SubstrateMutableView& view) override {
    // A local pointer, so that a composite built from pickers lasts for this call only and is not
    // mistaken for a held one next time.
    std::shared_ptr<const hv::Association> assoc = assoc_;
    if (assoc) {
      // The zero value has no model to compose or store in.
      if (!assoc->Root() || !assoc->Target()) {
        return base::Error::Refuse(base::Misuse::BadValue, "association without members?");
      }
    } else {
      base::Result<std::shared_ptr<const hv::Association>> built = Build(ctx, view);
      if (!built.ok()) return built.error();
      assoc = std::move(*built);
    }
    const std::string text = "A0:" + fields_.note;
    // The step borrows `text`, which lives on this call's stack. It must therefore run before
    // `Produce` returns and must not be kept for later. A note "cat" gives the text "A0:cat".
    producer_internal::IndexStep step =
        [&text](const std::shared_ptr<base::Context>& c, AssociativeIndex& index,
                Substrate& host, const hv::Composite& composite) {
          return ImpressRootLanes(c, index, host, composite, text);
        };
    // No domain id is passed here, unlike in the EAV producer, so the chunk's id is left to the
    // shared code.
    return producer_internal::ProduceComposite(
        ctx, view, fields_, static_cast<int32_t>(hv::Category::ASSOCIATION), *assoc, step);
  }

  base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
    return base::Error::Status(base::Code::Unimplemented);
  }

 private:
  // Step 1 from pickers: root, then target, each to its first code of the
  // store's model.
  base::Result<std::shared_ptr<const hv::Association>> Build(
      const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view) const {
    // Both pickers are checked before the view is read, so a producer with just one of them fails
    // without running it.
    if (!root_ || !target_) return base::Error::New(base::Code::FailedPrecondition, "no pickers?");
    base::Result<hv::Model> model = producer_internal::StoreModel(view);
    if (!model.ok()) return model.error();
    // A failure here ends the build before the target picker is run.
    base::Result<HB> root = producer_internal::FirstCodeOf(ctx, view, root_, *model);
    if (!root.ok()) return root.error();
    base::Result<HB> target = producer_internal::FirstCodeOf(ctx, view, target_, *model);
    if (!target.ok()) return target.error();
    // The decorator is copied because later calls need it again, while the two codes belong to
    // this call and can be moved.
    base::Result<std::shared_ptr<hv::Association>> built =
        hv::NewAssociation(hv::FromDomain(fields_.domain), std::move(*root), decorator_,
                           std::move(*target), weight_);
    if (!built.ok()) return built.error();
    return std::shared_ptr<const hv::Association>(std::move(*built));
  }

  const std::shared_ptr<const hv::Association> assoc_;  // or null
  const std::shared_ptr<CodePicker> root_;
  const std::string decorator_;
  const std::shared_ptr<CodePicker> target_;
  const double weight_;
  const ProducerFields fields_;
};

// Passes a failed construction on to the caller, so a producer exists only around a composite that
// was built. The empty decorator and the weight 0 are mere fillers: with a composite held,
// `Produce` never reads them, and the real weight is inside the composite.
base::Result<std::shared_ptr<ChunkProducer>> Holding(
    base::Result<std::shared_ptr<hv::Association>> assoc, ProducerFields fields) {
  if (!assoc.ok()) return assoc.error();
  return NewAssociationProducer(std::move(*assoc), nullptr, "", nullptr, 0, std::move(fields));
}

}  // namespace

std::shared_ptr<ChunkProducer> NewAssociationProducer(
    std::shared_ptr<const hv::Association> assoc, std::shared_ptr<CodePicker> root,
    std::string decorator, std::shared_ptr<CodePicker> target, double weight,
    ProducerFields fields) {
  return std::make_shared<AssociationProducer>(std::move(assoc), std::move(root),
                                               std::move(decorator), std::move(target), weight,
                                               std::move(fields));
}

base::Result<std::shared_ptr<ChunkProducer>> Association(
    std::shared_ptr<hv::HyperBinary> root, std::string decorator,
    std::shared_ptr<hv::HyperBinary> target, std::string note, std::string domain,
    std::shared_ptr<const google::protobuf::Any> extra, ChunkReferenceSlice refs) {
  // Taken before the call below, which moves `domain` into the fields. Arguments have no fixed
  // order of evaluation, so reading the name inside that call could find it already emptied.
  const hv::Domain d = hv::FromDomain(domain);
  return Holding(hv::NewAssociation(d, std::move(root), decorator, std::move(target), 1.0),
                 NewProducerFields(std::move(note), std::move(domain), std::move(extra),
                                   std::move(refs)));
}

base::Result<std::shared_ptr<ChunkProducer>> WeightedAssociation(
    std::shared_ptr<hv::SparseSegmented> root, std::string decorator,
    std::shared_ptr<hv::SparseSegmented> target, double weight, std::string note,
    std::string domain, std::shared_ptr<const google::protobuf::Any> extra,
    ChunkReferenceSlice refs) {
  // As in `Association`, the name must be read before it is moved into the fields.
  const hv::Domain d = hv::FromDomain(domain);
  return Holding(hv::NewAssociation(d, std::move(root), decorator, std::move(target), weight),
                 NewProducerFields(std::move(note), std::move(domain), std::move(extra),
                                   std::move(refs)));
}

// Skips `Holding` since there is no construction that could fail. A composite without members is
// accepted here and refused by `Produce`.
std::shared_ptr<ChunkProducer> FromAssociation(std::shared_ptr<const hv::Association> assoc,
                                               std::string note, std::string domain,
                                               std::shared_ptr<const google::protobuf::Any> extra,
                                               ChunkReferenceSlice refs) {
  return NewAssociationProducer(
      std::move(assoc), nullptr, "", nullptr, 0,
      NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

}  // namespace mirvanta::memory
