/*
 * Builds entity-attribute-value triples and key-value pairs and composes them into one vector. The
 * factories check the members, then store them with an identity core and a signature made from the
 * member hashes. Composing collects the members' cores, draws the step and marker vectors in D0,
 * and passes everything to ComposeOperands. Whether the entity is null decides between the two
 * layouts throughout, so the order of members has to agree in the signature, in Member and in the
 * composition.
 */
#include "internal/hv/eav.h"

#include <vector>

#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;
using namespace composite_internal;

Result<std::shared_ptr<EAV>> NewKeyValue(const hv::Domain& d, std::shared_ptr<HyperBinary> key,
                                         std::shared_ptr<HyperBinary> value) {
  if (key == nullptr) return MissingArgument("the key");
  if (value == nullptr) return MissingArgument("the value");
  const hv::Model model = key->Model();
  if (value->Model() != model) return Error::New(Code::InvalidArgument, "model mismatched?");
  auto eav = std::make_shared<EAV>();
  // The core stays the identity until the pair is composed.
  eav->core_ = SparseSegmented::Identity(model);
  eav->domain_ = d;
  // These copies must be made before the moves below empty key and value. The order counts, as key
  // and value play different roles.
  const std::shared_ptr<HyperBinary> members[] = {key, value};
  eav->signature_ = HashFromPrewired(hv::Prewired::EAV_MARKER) + MemberHash(members);
  eav->attribute_ = std::move(key);
  eav->value_ = std::move(value);
  return eav;
}

Result<std::shared_ptr<EAV>> NewEAV(const hv::Domain& d, std::shared_ptr<HyperBinary> entity,
                                    std::shared_ptr<HyperBinary> attribute,
                                    std::shared_ptr<HyperBinary> value) {
  // Without an entity the pair rules apply, so a null attribute is then reported as a missing key.
  if (entity == nullptr) return NewKeyValue(d, std::move(attribute), std::move(value));
  if (attribute == nullptr) return MissingArgument("the attribute");
  if (value == nullptr) return MissingArgument("the value");
  // Read while entity is still held; it is moved from further down.
  const hv::Model model = entity->Model();
  if (attribute->Model() != model || value->Model() != model) {
    return Error::New(Code::InvalidArgument, "model mismatch?");
  }
  auto eav = std::make_shared<EAV>();
  eav->core_ = SparseSegmented::Identity(model);
  eav->domain_ = d;
  const std::shared_ptr<HyperBinary> members[] = {entity, attribute, value};
  eav->signature_ = HashFromPrewired(hv::Prewired::EAV_MARKER) + MemberHash(members);
  eav->entity_ = std::move(entity);
  eav->attribute_ = std::move(attribute);
  eav->value_ = std::move(value);
  return eav;
}

// A default-constructed EAV has no entity and so answers 2, although both members are null.
int64_t EAV::MemberCount() const { return entity_ ? 3 : 2; }

// The attribute has index 1 in a triple but 0 in a pair. An index out of range is a success
// holding a null pointer, so callers must test the pointer as well as ok().
Result<std::shared_ptr<HyperBinary>> EAV::Member(int64_t idx) const {
  if (entity_) {
    switch (idx) {
      case 0: return entity_;
      case 1: return attribute_;
      case 2: return value_;
      default: return std::shared_ptr<HyperBinary>();
    }
  }
  switch (idx) {
    case 0: return attribute_;
    case 1: return value_;
    default: return std::shared_ptr<HyperBinary>();
  }
}

Result<std::shared_ptr<Composite>> EAV::ComposeWithCallback(uint64_t seed,
                                                            const LearnerCallback& cb) const {
  // Both factories refuse null members, so this catches the default-constructed value.
  if (attribute_ == nullptr || value_ == nullptr) {
    return MissingArgument("EAV.Compose: the attribute and value");
  }
  std::vector<std::shared_ptr<HyperBinary>> members;
  if (entity_) members.push_back(entity_);
  members.push_back(attribute_);
  members.push_back(value_);
  // The operands below hold raw pointers into these cores, so cores must stay alive until
  // ComposeOperands returns.
  Result<std::vector<SparseSegmented>> cores = MemberCores(members);
  if (!cores.ok()) return cores.error();
  const hv::Model model = attribute_->Model();
  if (cores->front().Model() != model) {
    return Error::New(Code::FailedPrecondition, "model mismatch?");
  }
  // Step and marker come from D0 and not from domain_, so the same roles apply to composites of
  // different domains.
  const uint64_t d0 = D0().ID();
  Result<SparseSegmented> step = PrewiredVector(d0, model, hv::Prewired::STEP);
  if (!step.ok()) return step.error();
  Result<SparseSegmented> marker = PrewiredVector(d0, model, hv::Prewired::EAV_MARKER);
  if (!marker.ok()) return marker.error();

  // Roles: the entity carries no step, the attribute (key) one, the value two.
  const size_t n = members.size();
  BundleOperands ops;
  ops.model = model;
  // Equal shares: 1/3 each for a triple, 1/2 each for a pair.
  ops.weights.assign(n, 1.0 / static_cast<double>(n));
  for (const SparseSegmented& c : *cores) ops.bases.push_back(c.Packed().data());
  // One multiple per base, in the order of members. At depth 8, a value offset of 70 with a STEP
  // offset of 100 becomes 70 + 2 x 100 = 270, which is 14 modulo 256.
  ops.multiples = entity_ ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{1, 2};
  ops.step = step->Packed().data();
  ops.report_bases = true;
  // Here the EAV's own domain is used, together with the caller's seed.
  Result<SparseSegmented> core = ComposeOperands(domain_.ID(), seed, *marker, ops, cb);
  if (!core.ok()) return core.error();

  return WithComposition(*this, std::move(*core), seed);
}

std::string EAV::String() const { return Composed() ? Text("E", "sig") : Text("E~", "signature"); }

}  // namespace mirvanta::hv
