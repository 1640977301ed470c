#include "python/mirvanta/ext/held_bytes.h"

#include "internal/hv/hyper_binary_model.h"
#include "python/mirvanta/ext/convert.h"

namespace mirvanta::ext {

namespace {

// A picker, a selector, a context, an option: small records.
constexpr size_t kOtherBytes = 256;

}  // namespace

size_t HeldBytes(const base::Object& object, const std::type_info& type) {
  auto* any = const_cast<base::Object*>(&object);
  if (const Weighed* weighed = KindCast<Weighed>::Of(any, &type)) return weighed->HeldBytes(kEnoughBytes);
  // A vector or composite: its packed offsets, at most two bytes a segment.
  if (const hv::HyperBinaryModel* vector = KindCast<hv::HyperBinaryModel>::Of(any, &type)) {
    return kOtherBytes + size_t{2} * vector->Cardinality();
  }
  return kOtherBytes;
}

}  // namespace mirvanta::ext
