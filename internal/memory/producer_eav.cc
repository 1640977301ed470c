/*
 * Stores an entity-attribute-value triple or a key-value pair as one chunk and makes its members
 * and the whole findable through the index. The makers either build the composite at once or take
 * it as given, while the general form can also take pickers that are resolved on each `Produce`.
 * Both routes meet in `Produce`, which passes the composite, an explicit domain id and an index
 * step to the shared `ProduceComposite`. A null entity is legal throughout and means a pair,
 * whereas attribute and value are required.
 */
#include "internal/memory/producer_eav.h"

#include <utility>

#include "internal/base/error.h"
#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer_proto.h"
#include "internal/memory/producer_steps.h"
#include "internal/memory/store_model.h"

namespace mirvanta::memory {

namespace {

using HB = std::shared_ptr<hv::HyperBinary>;

// A non-null `eav_` decides the mode, and the pickers then matter only to `ProtoLoad`, which
// passes everything on. `Produce` changes no member, so pickers are resolved afresh on each call.
class EAVProducer final : public ChunkProducer {
 public:
  // Checks nothing. Missing members or pickers come to light in `Produce`.
  EAVProducer(std::shared_ptr<const hv::EAV> eav, std::shared_ptr<CodePicker> entity,
              std::shared_ptr<CodePicker> attribute, std::shared_ptr<CodePicker> value,
              ProducerFields fields)
      : eav_(std::move(eav)),
        entity_(std::move(entity)),
        attribute_(std::move(attribute)),
        value_(std::move(value)),
        fields_(std::move(fields)) {}

  base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                    SubstrateMutableView& view) override {
    std::shared_ptr<const hv::EAV> eav = eav_;
    if (eav) {
      // The zero value has no model to compose or store in.
      if (!eav->Attribute() || !eav->Value()) {
        return base::Error::Refuse(base::Misuse::BadValue, "eav without members?");
      }
    } else {
      base::Result<std::shared_ptr<const hv::EAV>> built = Build(ctx, view);
      if (!built.ok()) return built.error();
      eav = std::move(*built);
    }
    // A reference to the producer's own field, borrowed by the step and by the label function
    // inside it. It stays valid as long as the producer does, but the step must not outlive the
    // producer.
    const std::string& note = fields_.note;
    producer_internal::IndexStep step =
        [&note](const std::shared_ptr<base::Context>& c, AssociativeIndex& index,
                Substrate& host, const hv::Composite& composite) {
          // Labels follow the member's position in the composite, not its role. With the note "n"
          // a triple gives "E0:n", "E1:n" and "E2:n", while a pair has no entity and so gives its
          // attribute "E0:n" and its value "E1:n". The whole is labelled "E:n" in both.
          return producer_internal::ImpressMembersAndWhole(
              c, index, host, composite,
              [&note](int64_t i) { return "E" + std::to_string(i) + ":" + note; }, "E:" + note);
        };
    // The id of FromDomain, read now: the empty name follows D0.
    const uint64_t domain_id = hv::FromDomain(fields_.domain).ID();
    // The id is passed explicitly because it is worked out anew on each call. A held composite
    // keeps the domain it was built in, so the two can part if `D0` is replaced in between.
    return producer_internal::ProduceComposite(ctx, view, fields_, domain_id,
                                               static_cast<int32_t>(hv::Category::EAV), *eav,
                                               step);
  }

  base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
    // Lends raw pointers, null for what is absent, and keeps ownership here. Pickers are handed
    // over unresolved, so no view is needed.
    return EAVProducerMessage(eav_.get(), entity_.get(), attribute_.get(), value_.get(), fields_);
  }

 private:
  // Step 1 from pickers: entity (when present), attribute, value, in that
  // order, each to its first code of the store's model; the first failure
  // is returned.
  base::Result<std::shared_ptr<const hv::EAV>> Build(const std::shared_ptr<base::Context>& ctx,
                                                     SubstrateMutableView& view) const {
    // A missing entity picker passes, as it selects the pair. The test comes before any use of the
    // view, so no picker runs when a required one is absent.
    if (!attribute_ || !value_) {
      return base::Error::New(base::Code::FailedPrecondition, "no pickers?");
    }
    // Read once, so that all the codes are asked for in the same model.
    base::Result<hv::Model> model = producer_internal::StoreModel(view);
    if (!model.ok()) return model.error();
    HB entity;  // none: a key-value pair
    if (entity_) {
      base::Result<HB> code = producer_internal::FirstCodeOf(ctx, view, entity_, *model);
      if (!code.ok()) return code.error();
      // Only a picker that was given and succeeded fills this in. A failing entity picker returns
      // above and never turns a triple into a pair.
      entity = std::move(*code);
    }
    base::Result<HB> attribute = producer_internal::FirstCodeOf(ctx, view, attribute_, *model);
    if (!attribute.ok()) return attribute.error();
    base::Result<HB> value = producer_internal::FirstCodeOf(ctx, view, value_, *model);
    if (!value.ok()) return value.error();
    // An entity that is still null goes through as it is, and `NewEAV` makes the pair of it.
    base::Result<std::shared_ptr<hv::EAV>> built =
        hv::NewEAV(hv::FromDomain(fields_.domain), std::move(entity), std::move(*attribute),
                   std::move(*value));
    if (!built.ok()) return built.error();
    return std::shared_ptr<const hv::EAV>(std::move(*built));
  }

  const std::shared_ptr<const hv::EAV> eav_;  // the triple or pair, or null
  const std::shared_ptr<CodePicker> entity_;  // may be null: a key-value pair
  // This and the value picker are needed only when `eav_` is null.
  const std::shared_ptr<CodePicker> attribute_;
  const std::shared_ptr<CodePicker> value_;
  const ProducerFields fields_;
};

// Hands a construction error straight back, so that no producer is made around a missing
// composite. The three null pickers are never consulted while a composite is held.
base::Result<std::shared_ptr<ChunkProducer>> Holding(base::Result<std::shared_ptr<hv::EAV>> eav,
                                                     ProducerFields fields) {
  if (!eav.ok()) return eav.error();
  return NewEAVProducer(std::move(*eav), nullptr, nullptr, nullptr, std::move(fields));
}

}  // namespace

std::shared_ptr<ChunkProducer> NewEAVProducer(std::shared_ptr<const hv::EAV> eav,
                                              std::shared_ptr<CodePicker> entity,
                                              std::shared_ptr<CodePicker> attribute,
                                              std::shared_ptr<CodePicker> value,
                                              ProducerFields fields) {
  return std::make_shared<EAVProducer>(std::move(eav), std::move(entity), std::move(attribute),
                                       std::move(value), std::move(fields));
}

base::Result<std::shared_ptr<ChunkProducer>> EAV(
    std::shared_ptr<hv::HyperBinary> entity, std::shared_ptr<hv::HyperBinary> attribute,
    std::shared_ptr<hv::HyperBinary> value, std::string note, std::string domain,
    std::shared_ptr<const google::protobuf::Any> extra, ChunkReferenceSlice refs) {
  // Must be read before `domain` is moved into the fields below, because the order in which
  // arguments are evaluated is not fixed.
  const hv::Domain d = hv::FromDomain(domain);
  return Holding(hv::NewEAV(d, std::move(entity), std::move(attribute), std::move(value)),
                 NewProducerFields(std::move(note), std::move(domain), std::move(extra),
                                   std::move(refs)));
}

// The key takes the attribute's place, so the producer treats this like a triple without entity.
// Its construction goes through `NewKeyValue`, which has its own error text.
base::Result<std::shared_ptr<ChunkProducer>> KeyValue(
    std::shared_ptr<hv::HyperBinary> key, std::shared_ptr<hv::HyperBinary> value,
    std::string note, std::string domain, std::shared_ptr<const google::protobuf::Any> extra,
    ChunkReferenceSlice refs) {
  const hv::Domain d = hv::FromDomain(domain);
  return Holding(hv::NewKeyValue(d, std::move(key), std::move(value)),
                 NewProducerFields(std::move(note), std::move(domain), std::move(extra),
                                   std::move(refs)));
}

std::shared_ptr<ChunkProducer> FromEAV(std::shared_ptr<const hv::EAV> eav, std::string note,
                                       std::string domain,
                                       std::shared_ptr<const google::protobuf::Any> extra,
                                       ChunkReferenceSlice refs) {
  // Nothing is built here, so nothing can fail. A null or memberless composite is noticed in
  // `Produce`.
  return NewEAVProducer(
      std::move(eav), nullptr, nullptr, nullptr,
      NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

}  // namespace mirvanta::memory
