// `EAV`: an entity-attribute-value triple, or without an entity a key-value
// pair (the key stands in the attribute's place). Composing binds the
// attribute (key) with the `STEP` vector and the value with STEP squared,
// STEP drawn in `D0`, bundles [entity,] attribute, value with equal weights
// and binds the bundle with the `EAV_MARKER` vector drawn in `D0`. In every
// segment the composed offset is EAV_MARKER(j) plus entity(j), or
// attribute(j) + STEP(j), or value(j) + 2 x STEP(j), for the picked member.
#ifndef MIRVANTA_HV_EAV_H_
#define MIRVANTA_HV_EAV_H_

#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/hv/composite.h"

namespace mirvanta::hv {

class EAV : public CompositeBase {
 public:
  // The zero value: no attribute and no value (composing it is refused).
  EAV() = default;

  base::Result<std::shared_ptr<Composite>> ComposeWithCallback(
      uint64_t seed, const LearnerCallback& cb) const override;
  // With an entity 0 entity, 1 attribute, 2 value; without 0 key, 1 value;
  // a null vector for any other index.
  base::Result<std::shared_ptr<HyperBinary>> Member(int64_t idx) const override;
  // 3 with an entity, 2 without.
  int64_t MemberCount() const override;
  // "E(m=%s, sig=0x%016x, seed=0x%016x)" composed, "E~(m=%s, signature=0x%016x)" not.
  std::string String() const override;

  // Null in a key-value pair.
  const std::shared_ptr<HyperBinary>& Entity() const { return entity_; }
  // The attribute, which is the key of a key-value pair.
  const std::shared_ptr<HyperBinary>& Attribute() const { return attribute_; }
  const std::shared_ptr<HyperBinary>& Value() const { return value_; }

 private:
  friend base::Result<std::shared_ptr<EAV>> NewKeyValue(const hv::Domain& d,
                                                        std::shared_ptr<HyperBinary> key,
                                                        std::shared_ptr<HyperBinary> value);
  friend base::Result<std::shared_ptr<EAV>> NewEAV(const hv::Domain& d,
                                                   std::shared_ptr<HyperBinary> entity,
                                                   std::shared_ptr<HyperBinary> attribute,
                                                   std::shared_ptr<HyperBinary> value);

  std::shared_ptr<HyperBinary> entity_;
  std::shared_ptr<HyperBinary> attribute_;
  std::shared_ptr<HyperBinary> value_;
};

// An uncomposed triple of domain d. A null entity gives NewKeyValue of the
// attribute and value. Otherwise the model is the entity's and an attribute
// or value of another model fails with InvalidArgument "model mismatch?".
// Signature: HashFromPrewired(EAV_MARKER) + XXH64 of the three member hashes.
// A null attribute or value is refused.
base::Result<std::shared_ptr<EAV>> NewEAV(const hv::Domain& d, std::shared_ptr<HyperBinary> entity,
                                          std::shared_ptr<HyperBinary> attribute,
                                          std::shared_ptr<HyperBinary> value);
// An uncomposed key-value pair of domain d; the model is the key's and a value
// of another model fails with InvalidArgument "model mismatched?". Signature:
// HashFromPrewired(EAV_MARKER) + XXH64 of the two member hashes. A null key
// or value is refused.
base::Result<std::shared_ptr<EAV>> NewKeyValue(const hv::Domain& d,
                                               std::shared_ptr<HyperBinary> key,
                                               std::shared_ptr<HyperBinary> value);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_EAV_H_
