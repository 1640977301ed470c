// The converters of handles to the vectors, composites, sets, learners,
// operations, domains and the load and unload records and options of the
// algebra, with the labels that name those types (see convert.h for what
// every converter gives).
//
// A SparseSegmented is also found in every kind that embeds one as its core
// (Knot, Necklace, Periodic and the composites Set, EAV, Sequence,
// Association and Vector), which yields that core. A core never changes and
// its copies share the packed offsets, so the core handed out is the very
// vector of the composite in every respect a caller can see. A Learner is
// not such a kind: its core is rebuilt as it learns.
#ifndef MIRVANTA_EXT_HV_CONVERTERS_H_
#define MIRVANTA_EXT_HV_CONVERTERS_H_

#include <concepts>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/hv/algebra.h"
#include "internal/hv/association.h"
#include "internal/hv/composite.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/eav.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/knot.h"
#include "internal/hv/learner.h"
#include "internal/hv/necklace.h"
#include "internal/hv/pcg.h"
#include "internal/hv/periodic.h"
#include "internal/hv/proto_options.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/sequence.h"
#include "internal/hv/set.h"
#include "internal/hv/sparse_operation.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/hv/vector.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/results.h"

namespace mirvanta::ext {

template <>
struct Holding<hv::SparseSegmented> {
  static hv::SparseSegmented* InPlace(base::Object* object, const std::type_info* type) {
    return KindCast<hv::SparseSegmented>::Of(object, type);
  }
  static std::shared_ptr<hv::SparseSegmented> Made(const base::Object& object) {
    const hv::HyperBinary* embedding = dynamic_cast<const hv::CompositeBase*>(&object);
    if (!embedding) embedding = dynamic_cast<const hv::Knot*>(&object);
    if (!embedding) embedding = dynamic_cast<const hv::Necklace*>(&object);
    if (!embedding) embedding = dynamic_cast<const hv::Periodic*>(&object);
    if (!embedding) return nullptr;
    return std::make_shared<hv::SparseSegmented>(embedding->Core());
  }
  static std::shared_ptr<base::Object> Box(std::shared_ptr<hv::SparseSegmented> vector) {
    return vector;
  }
};

// The default domain D0 itself, as hv_d0 hands it out: not a copy, so every
// read through such a handle sees D0 as it stands at that moment.
class DefaultDomainObject final : public base::Object {};

template <>
struct Holding<hv::Domain> {
  static hv::Domain* InPlace(base::Object* object, const std::type_info* type) {
    return KindCast<hv::Domain>::Of(object, type);
  }
  static std::shared_ptr<hv::Domain> Made(const base::Object& object) {
    if (dynamic_cast<const DefaultDomainObject*>(&object)) {
      return std::make_shared<hv::Domain>(hv::D0());
    }
    return nullptr;
  }
  static std::shared_ptr<base::Object> Box(std::shared_ptr<hv::Domain> domain) {
    return domain;
  }
};

// The load and unload contexts are plain structs of the algebra; the table
// holds each in a box of its own, and every converter hands out the struct
// in its place, so a change through one handle is seen through all.
template <typename T>
class RecordBox final : public base::Object {
 public:
  explicit RecordBox(std::shared_ptr<T> record) : record_(std::move(record)) {}
  const std::shared_ptr<T>& record() const { return record_; }

 private:
  std::shared_ptr<T> record_;
};

template <typename T>
  requires std::same_as<T, hv::ProtoLoaderContext> || std::same_as<T, hv::ProtoUnloaderContext>
struct Holding<T> {
  static T* InPlace(base::Object* object, const std::type_info* type) {
    auto* box = KindCast<RecordBox<T>>::Of(object, type);
    return box ? box->record().get() : nullptr;
  }
  static std::shared_ptr<const void> Owner(const base::Object& object) {
    auto* box = dynamic_cast<const RecordBox<T>*>(&object);
    return box ? box->record() : nullptr;
  }
  static std::shared_ptr<base::Object> Box(std::shared_ptr<T> record) {
    if (!record) return nullptr;
    return std::make_shared<RecordBox<T>>(std::move(record));
  }
};

// A learner is mutable and always used in place: the learner that an
// interface entry returns (its clone, a member) is the learner itself.
template <>
struct ValueForm<hv::HyperBinary> {
  static bool ByValue(const hv::HyperBinary& value) {
    return dynamic_cast<const hv::Learner*>(&value) == nullptr;
  }
};

template <> inline constexpr TypeNames kTypeNames<hv::ProtoLoaderContext> = {"Ptr_hv_ProtoLoaderContext", "a ProtoLoaderContext"};
template <> inline constexpr TypeNames kTypeNames<hv::ProtoUnloaderContext> = {"Ptr_hv_ProtoUnloaderContext", "a ProtoUnloaderContext"};
template <> inline constexpr TypeNames kTypeNames<hv::RandomGenerator> = {"Ptr_Rand", "a random generator (from hv_NewRNG)"};
template <> inline constexpr TypeNames kTypeNames<hv::Domain> = {"hv_Domain", "a Domain"};
template <> inline constexpr TypeNames kTypeNames<hv::SparseOperation> = {"hv_SparseOperation", "a SparseOperation"};
template <> inline constexpr TypeNames kTypeNames<hv::SparseSegmented> = {"hv_SparseSegmented", "a SparseSegmented vector (or a kind that carries one as its core)"};
template <> inline constexpr TypeNames kTypeNames<hv::HyperBinary> = {"hv_HyperBinary", "a vector"};
template <> inline constexpr TypeNames kTypeNames<hv::HyperBinaryModel> = {"hv_HyperBinaryModel", "a vector, a set or a SparseOperation"};
template <> inline constexpr TypeNames kTypeNames<hv::Replacement> = {"hv_Replacement", "a Replacement"};
template <> inline constexpr TypeNames kTypeNames<hv::Association> = {"hv_Association", "an Association"};
template <> inline constexpr TypeNames kTypeNames<hv::EAV> = {"hv_EAV", "an EAV"};
template <> inline constexpr TypeNames kTypeNames<hv::Sequence> = {"hv_Sequence", "a Sequence"};
template <> inline constexpr TypeNames kTypeNames<hv::Set> = {"hv_Set", "a Set"};
template <> inline constexpr TypeNames kTypeNames<hv::Vector> = {"hv_Vector", "a Vector"};
template <> inline constexpr TypeNames kTypeNames<hv::Composite> = {"hv_Composite", "a composite (a Set, Sequence, EAV, Association or Vector)"};
template <> inline constexpr TypeNames kTypeNames<hv::Knot> = {"hv_Knot", "a Knot"};
template <> inline constexpr TypeNames kTypeNames<const hv::ProtoLoaderOption> = {"hv_ProtoLoaderOption", "a load option"};
template <> inline constexpr TypeNames kTypeNames<const hv::ProtoUnloaderOption> = {"hv_ProtoUnloaderOption", "an unload option"};
template <> inline constexpr TypeNames kTypeNames<const hv::HyperBinaryProtoUnloader> = {"hv_HyperBinaryProtoUnloader", "a vector unloader"};
template <> inline constexpr TypeNames kTypeNames<const hv::HyperBinarySetProtoUnloader> = {"hv_HyperBinarySetProtoUnloader", "a set unloader"};
template <> inline constexpr TypeNames kTypeNames<hv::Necklace> = {"hv_Necklace", "a Necklace"};
template <> inline constexpr TypeNames kTypeNames<hv::Periodic> = {"hv_Periodic", "a Periodic"};
template <> inline constexpr TypeNames kTypeNames<hv::Learner> = {"Ptr_hv_Learner", "a Learner"};
template <> inline constexpr TypeNames kTypeNames<hv::HyperBinarySet> = {"hv_HyperBinarySet", "a set (uniform or weighted)"};
template <> inline constexpr TypeNames kTypeNames<hv::HyperBinaryUniformSet> = {"hv_HyperBinaryUniformSet", "a uniform set"};
template <> inline constexpr TypeNames kTypeNames<hv::HyperBinaryWeightedSet> = {"hv_HyperBinaryWeightedSet", "a weighted set"};
template <> inline constexpr TypeNames kTypeNames<hv::Substitution> = {"hv_Substitution", "a Substitution"};

inline constexpr Converter<hv::SparseSegmented> ptrFromHandle_hv_SparseSegmented;
inline constexpr Converter<hv::HyperBinary> ptrFromHandle_hv_HyperBinary;
inline constexpr Converter<hv::HyperBinarySet> ptrFromHandle_hv_HyperBinarySet;
// Of the sequence kind: exactly a uniform set (itself a sequence of vectors).
inline constexpr Converter<hv::HyperBinaryUniformSet> ptrFromHandle_hv_HyperBinaryUniformSet;
inline constexpr Converter<hv::Set> ptrFromHandle_hv_Set;
inline constexpr Converter<hv::Learner> ptrFromHandle_Ptr_hv_Learner;
inline constexpr Converter<hv::Replacement> ptrFromHandle_hv_Replacement;
inline constexpr Converter<hv::Substitution> ptrFromHandle_hv_Substitution;

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_HV_CONVERTERS_H_
