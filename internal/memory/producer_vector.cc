/*
 * Makes a chunk out of a numeric vector and, where there is an index, enters that vector's bits in
 * it. Both FromVector and NewVectorProducer, which Vector calls in turn, create the same producer
 * class; they differ in whether a ready vector is promised or may be built. Produce settles on one
 * vector, then hands it to the shared ProduceComposite together with a callback that does the
 * index step. The producer's members are const, so whatever one Produce builds is passed on and
 * not kept for the next.
 */
#include "internal/memory/producer_vector.h"

#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/hv/ops.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer_steps.h"

namespace mirvanta::memory {

namespace {

using HB = std::shared_ptr<hv::HyperBinary>;

// The vector's index step: every ON bit of one composition under the
// composite's signature; no member impressions.
base::Error ImpressWhole(const std::shared_ptr<base::Context>& ctx, AssociativeIndex& index,
                         Substrate& host, const hv::Composite& composite,
                         const std::string& text) {
  const uint64_t domain = composite.Core().Domain().ID();
  // The seed is drawn before composing, so a composition that fails has already used up a draw
  // from the random stream.
  base::Result<uint64_t> seed = host.SO().RandomUint64();
  if (!seed.ok()) return seed.error();
  base::Result<std::shared_ptr<hv::Composite>> composed = composite.Compose(*seed);
  if (!composed.ok()) return composed.error();
  // Taken from the composite, not from the seeded composition, so the impressions lead to the
  // vector itself and not to one random rendering of it.
  const uint64_t whole = composite.Signature();
  // One batch for the index; the bits walked before a failure still go in.
  std::vector<IndexImpression> batch;
  // Room for the model's cardinality is set aside first, so the batch need not regrow during the
  // walk while the ON bits stay within that number.
  batch.reserve(hv::Cardinality(composite.Model()));
  base::Error walked = hv::EachOnBit(ctx, **composed,
                                     [&](const std::shared_ptr<base::Context>&, uint32_t on_idx) {
                                       // This visitor reports success for each bit, so an error in
                                       // `walked` comes from the walk itself and not from
                                       // gathering.
                                       batch.push_back({on_idx, whole, text});
                                       return base::Error();
                                     });
  // Runs even when the walk failed, and its own error then takes precedence. If only the walk
  // failed, its error is still returned, so a partly impressed vector is not reported as a
  // success.
  base::Error impressed = index.ImpressAll(ctx, domain, batch);
  return impressed.ok() ? walked : impressed;
}

// Holds either a vector or the recipe for one, and decides between them only in Produce. A held
// vector wins over the recipe; a null one means "build" unless given_whole_ says that a vector was
// promised.
class VectorProducer final : public ChunkProducer {
 public:
  // `given_whole`: made to hold a composite, so a null one is refused
  // rather than read as an origin "" without coordinates.
  VectorProducer(std::shared_ptr<const hv::Vector> vector, bool given_whole, std::string origin,
                 std::vector<double> coords, std::shared_ptr<CodePicker> step_picker,
                 ProducerFields fields)
      : vector_(std::move(vector)),
        given_whole_(given_whole),
        origin_(std::move(origin)),
        coords_(std::move(coords)),
        step_picker_(std::move(step_picker)),
        fields_(std::move(fields)) {}

  base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                    SubstrateMutableView& view) override {
    base::Result<std::shared_ptr<Substrate>> host = producer_internal::HostOf(view);
    if (!host.ok()) return host.error();
    // Only Build uses this model; a vector that was handed in keeps its own.
    const hv::Model model = (*host)->SO().Model();
    // A local pointer, because a vector built here belongs to this call alone: the next Produce
    // runs the step picker again and builds another.
    std::shared_ptr<const hv::Vector> vector = vector_;
    if (vector) {
      // The zero value has no step and cannot be composed or stored.
      if (!vector->Step().first) {
        return base::Error::Refuse(base::Misuse::BadValue, "vector without step?");
      }
    } else if (given_whole_) {
      return base::Error::Refuse(base::Misuse::Missing, "no vector?");
    } else {
      base::Result<std::shared_ptr<const hv::Vector>> built = Build(ctx, view, model);
      if (!built.ok()) return built.error();
      vector = std::move(*built);
    }
    // A note "cat" gives "V:cat", an empty note "V:". The callback below borrows this string by
    // reference, so it may run only while this call is still active and must not be stored.
    const std::string text = "V:" + fields_.note;
    producer_internal::IndexStep step =
        [&text](const std::shared_ptr<base::Context>& c, AssociativeIndex& index,
                Substrate& substrate, const hv::Composite& composite) {
          return ImpressWhole(c, index, substrate, composite, text);
        };
    return producer_internal::ProduceComposite(
        ctx, view, fields_, static_cast<int32_t>(hv::Category::VECTOR), *vector, step);
  }

  base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
    return base::Error::Status(base::Code::Unimplemented);
  }

 private:
  // Step 1 without composite: the step picker's first code of the store's
  // model (when there is a picker), then NewVector in FromDomain(domain).
  base::Result<std::shared_ptr<const hv::Vector>> Build(const std::shared_ptr<base::Context>& ctx,
                                                        SubstrateMutableView& view,
                                                        hv::Model model) const {
    HB step;  // none: the domain's own STEP
    if (step_picker_) {
      // The picker runs against the view of the current Produce, so the step follows what it finds
      // at that time. A picker that fails ends the build; there is no falling back to the domain's
      // STEP.
      base::Result<HB> code = producer_internal::FirstCodeOf(ctx, view, step_picker_, model);
      if (!code.ok()) return code.error();
      step = std::move(*code);
    }
    // The origin and coordinates stay in the members for the next Produce, so only the step, which
    // is local, is moved.
    base::Result<std::shared_ptr<hv::Vector>> built =
        hv::NewVector(hv::FromDomain(fields_.domain), model, origin_, coords_, std::move(step));
    if (!built.ok()) return built.error();
    return std::shared_ptr<const hv::Vector>(std::move(*built));
  }

  const std::shared_ptr<const hv::Vector> vector_;  // or null
  // Matters only while vector_ is null: it tells a missing vector from a request to build one.
  const bool given_whole_;
  const std::string origin_;
  const std::vector<double> coords_;
  const std::shared_ptr<CodePicker> step_picker_;  // may be null
  // The domain feeds Build, the note the impression text, and the whole set goes on to
  // ProduceComposite.
  const ProducerFields fields_;
};

}  // namespace

// With false for `given_whole`, a null vector selects building. With a vector present, the origin,
// coordinates and step picker have no effect.
std::shared_ptr<ChunkProducer> NewVectorProducer(std::shared_ptr<const hv::Vector> vector,
                                                 std::string origin, std::vector<double> coords,
                                                 std::shared_ptr<CodePicker> step_picker,
                                                 ProducerFields fields) {
  return std::make_shared<VectorProducer>(std::move(vector), false, std::move(origin),
                                          std::move(coords), std::move(step_picker),
                                          std::move(fields));
}

std::shared_ptr<ChunkProducer> Vector(std::string origin, std::vector<double> coords,
                                      std::shared_ptr<CodePicker> step_picker, std::string note,
                                      std::string domain,
                                      std::shared_ptr<const google::protobuf::Any> extra,
                                      ChunkReferenceSlice refs) {
  return NewVectorProducer(
      nullptr, std::move(origin), std::move(coords), std::move(step_picker),
      NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

std::shared_ptr<ChunkProducer> FromVector(std::shared_ptr<const hv::Vector> vector,
                                          std::string note, std::string domain,
                                          std::shared_ptr<const google::protobuf::Any> extra,
                                          ChunkReferenceSlice refs) {
  // The empty origin, coordinates and picker only fill the constructor's parameters: with true for
  // `given_whole`, Produce refuses a null vector before Build could read them.
  return std::make_shared<VectorProducer>(
      std::move(vector), true, "", std::vector<double>(), nullptr,
      NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

}  // namespace mirvanta::memory
