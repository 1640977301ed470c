// The converters of handles to the records and interfaces that the entries
// take (ptrFromHandle_<T>), with the labels that name those types. Each
// gives null for a handle that is not live and refuses a live handle of
// another kind (see convert.h).
//
// ptrFromHandle_hv_SparseSegmented also takes every kind that embeds a
// SparseSegmented as its core (Knot, Necklace, Periodic and the composites
// Set, EAV, Sequence, Association and Vector) and yields that core. A core
// never changes and its copies share the packed offsets, so the core handed
// out is the very vector of the composite in every respect a caller can see.
// A Learner is not such a kind: its core is rebuilt as it learns.
#ifndef MIRVANTA_EXT_CONVERTERS_H_
#define MIRVANTA_EXT_CONVERTERS_H_

#include <concepts>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "internal/base/context.h"
#include "internal/hv/domain.h"
#include "internal/hv/algebra.h"
#include "internal/hv/association.h"
#include "internal/hv/composite.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/eav.h"
#include "internal/hv/knot.h"
#include "internal/hv/necklace.h"
#include "internal/hv/periodic.h"
#include "internal/hv/sequence.h"
#include "internal/hv/vector.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/learner.h"
#include "internal/hv/pcg.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/set.h"
#include "internal/hv/sparse_operation.h"
#include "internal/hv/sparse_segmented.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/memory.pb.h"
#include "mirvanta/api/quenlith.pb.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/message_object.h"

namespace mirvanta::ext {

template <>
struct Holding<hv::SparseSegmented> {
  static std::shared_ptr<hv::SparseSegmented> From(const std::shared_ptr<base::Object>& object) {
    if (auto vector = std::dynamic_pointer_cast<hv::SparseSegmented>(object)) return vector;
    const hv::HyperBinary* embedding = dynamic_cast<const hv::CompositeBase*>(object.get());
    if (!embedding) embedding = dynamic_cast<const hv::Knot*>(object.get());
    if (!embedding) embedding = dynamic_cast<const hv::Necklace*>(object.get());
    if (!embedding) embedding = dynamic_cast<const hv::Periodic*>(object.get());
    if (!embedding) return nullptr;
    return std::make_shared<hv::SparseSegmented>(embedding->Core());
  }
  static std::shared_ptr<base::Object> Box(std::shared_ptr<hv::SparseSegmented> vector) {
    return vector;
  }
};

// A context in the table. Contexts are not base::Objects, so the table holds
// them in a box; every handle from hv_Background boxes the one background
// context.
class ContextObject final : public base::Object {
 public:
  explicit ContextObject(std::shared_ptr<base::Context> ctx) : ctx_(std::move(ctx)) {}
  const std::shared_ptr<base::Context>& context() const { return ctx_; }

 private:
  std::shared_ptr<base::Context> ctx_;
};

template <>
struct Holding<base::Context> {
  static std::shared_ptr<base::Context> From(const std::shared_ptr<base::Object>& object) {
    auto box = std::dynamic_pointer_cast<ContextObject>(object);
    return box ? box->context() : nullptr;
  }
  static std::shared_ptr<base::Object> Box(std::shared_ptr<base::Context> ctx) {
    if (!ctx) return nullptr;
    return std::make_shared<ContextObject>(std::move(ctx));
  }
};

// The default domain D0 itself, as hv_d0 hands it out: not a copy, so every
// read through such a handle sees D0 as it stands at that moment.
class DefaultDomainObject final : public base::Object {};

template <>
struct Holding<hv::Domain> {
  static std::shared_ptr<hv::Domain> From(const std::shared_ptr<base::Object>& object) {
    if (auto domain = std::dynamic_pointer_cast<hv::Domain>(object)) return domain;
    if (dynamic_cast<const DefaultDomainObject*>(object.get())) {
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
  static std::shared_ptr<T> From(const std::shared_ptr<base::Object>& object) {
    auto box = std::dynamic_pointer_cast<RecordBox<T>>(object);
    return box ? box->record() : nullptr;
  }
  static std::shared_ptr<base::Object> Box(std::shared_ptr<T> record) {
    if (!record) return nullptr;
    return std::make_shared<RecordBox<T>>(std::move(record));
  }
};

template <> inline constexpr std::string_view kTypeLabel<api::Chunk> = "Ptr_api_Chunk";
template <> inline constexpr std::string_view kTypeLabel<api::ChunkProducerProto> = "Ptr_api_ChunkProducerProto";
template <> inline constexpr std::string_view kTypeLabel<api::ChunkReference> = "Ptr_api_ChunkReference";
template <> inline constexpr std::string_view kTypeLabel<api::CodePickerProto> = "Ptr_api_CodePickerProto";
template <> inline constexpr std::string_view kTypeLabel<api::HyperBinaryProto> = "Ptr_api_HyperBinaryProto";
template <> inline constexpr std::string_view kTypeLabel<api::HyperBinarySetProto> = "Ptr_api_HyperBinarySetProto";
template <> inline constexpr std::string_view kTypeLabel<api::IndexOpt> = "Ptr_api_IndexOpt";
template <> inline constexpr std::string_view kTypeLabel<api::MemoryOpt> = "Ptr_api_MemoryOpt";
template <> inline constexpr std::string_view kTypeLabel<api::Session> = "Ptr_api_Session";
template <> inline constexpr std::string_view kTypeLabel<api::SubstrateOpt> = "Ptr_api_SubstrateOpt";
template <> inline constexpr std::string_view kTypeLabel<google::protobuf::Any> = "Ptr_Any";
template <> inline constexpr std::string_view kTypeLabel<google::protobuf::Message> = "Message";
template <> inline constexpr std::string_view kTypeLabel<base::Context> = "Context";
template <> inline constexpr std::string_view kTypeLabel<hv::ProtoLoaderContext> = "Ptr_hv_ProtoLoaderContext";
template <> inline constexpr std::string_view kTypeLabel<hv::ProtoUnloaderContext> = "Ptr_hv_ProtoUnloaderContext";
template <> inline constexpr std::string_view kTypeLabel<hv::RandomGenerator> = "Ptr_Rand";
template <> inline constexpr std::string_view kTypeLabel<hv::Domain> = "hv_Domain";
template <> inline constexpr std::string_view kTypeLabel<hv::SparseOperation> = "hv_SparseOperation";
template <> inline constexpr std::string_view kTypeLabel<hv::SparseSegmented> = "hv_SparseSegmented";
template <> inline constexpr std::string_view kTypeLabel<hv::HyperBinary> = "hv_HyperBinary";
template <> inline constexpr std::string_view kTypeLabel<hv::HyperBinaryModel> = "hv_HyperBinaryModel";
template <> inline constexpr std::string_view kTypeLabel<hv::Replacement> = "hv_Replacement";
template <> inline constexpr std::string_view kTypeLabel<hv::Association> = "hv_Association";
template <> inline constexpr std::string_view kTypeLabel<hv::EAV> = "hv_EAV";
template <> inline constexpr std::string_view kTypeLabel<hv::Sequence> = "hv_Sequence";
template <> inline constexpr std::string_view kTypeLabel<hv::Set> = "hv_Set";
template <> inline constexpr std::string_view kTypeLabel<hv::Vector> = "hv_Vector";
template <> inline constexpr std::string_view kTypeLabel<hv::Composite> = "hv_Composite";
template <> inline constexpr std::string_view kTypeLabel<hv::Knot> = "hv_Knot";
template <> inline constexpr std::string_view kTypeLabel<const hv::ProtoLoaderOption> = "hv_ProtoLoaderOption";
template <> inline constexpr std::string_view kTypeLabel<const hv::ProtoUnloaderOption> = "hv_ProtoUnloaderOption";
template <> inline constexpr std::string_view kTypeLabel<const hv::HyperBinaryProtoUnloader> = "hv_HyperBinaryProtoUnloader";
template <> inline constexpr std::string_view kTypeLabel<const hv::HyperBinarySetProtoUnloader> = "hv_HyperBinarySetProtoUnloader";
template <> inline constexpr std::string_view kTypeLabel<hv::Necklace> = "hv_Necklace";
template <> inline constexpr std::string_view kTypeLabel<hv::Periodic> = "hv_Periodic";
template <> inline constexpr std::string_view kTypeLabel<hv::Learner> = "Ptr_hv_Learner";
template <> inline constexpr std::string_view kTypeLabel<hv::HyperBinarySet> = "hv_HyperBinarySet";
template <> inline constexpr std::string_view kTypeLabel<hv::HyperBinaryUniformSet> = "hv_HyperBinaryUniformSet";
template <> inline constexpr std::string_view kTypeLabel<hv::HyperBinaryWeightedSet> = "hv_HyperBinaryWeightedSet";
template <> inline constexpr std::string_view kTypeLabel<hv::Substitution> = "hv_Substitution";

inline constexpr auto ptrFromHandle_Ptr_api_Chunk = &FromHandle<api::Chunk>;
inline constexpr auto ptrFromHandle_Ptr_api_ChunkProducerProto = &FromHandle<api::ChunkProducerProto>;
inline constexpr auto ptrFromHandle_Ptr_api_ChunkReference = &FromHandle<api::ChunkReference>;
inline constexpr auto ptrFromHandle_Ptr_api_CodePickerProto = &FromHandle<api::CodePickerProto>;
inline constexpr auto ptrFromHandle_Ptr_api_HyperBinaryProto = &FromHandle<api::HyperBinaryProto>;
inline constexpr auto ptrFromHandle_Ptr_api_HyperBinarySetProto = &FromHandle<api::HyperBinarySetProto>;
inline constexpr auto ptrFromHandle_Ptr_api_IndexOpt = &FromHandle<api::IndexOpt>;
inline constexpr auto ptrFromHandle_Ptr_api_MemoryOpt = &FromHandle<api::MemoryOpt>;
inline constexpr auto ptrFromHandle_Ptr_api_Session = &FromHandle<api::Session>;
inline constexpr auto ptrFromHandle_Ptr_api_SubstrateOpt = &FromHandle<api::SubstrateOpt>;
inline constexpr auto ptrFromHandle_Ptr_Any = &FromHandle<google::protobuf::Any>;
inline constexpr auto ptrFromHandle_Message = &FromHandle<google::protobuf::Message>;
inline constexpr auto ptrFromHandle_Context = &FromHandle<base::Context>;
inline constexpr auto ptrFromHandle_Ptr_hv_ProtoLoaderContext = &FromHandle<hv::ProtoLoaderContext>;
inline constexpr auto ptrFromHandle_hv_ProtoLoaderContext = &FromHandle<hv::ProtoLoaderContext>;
inline constexpr auto ptrFromHandle_Ptr_hv_ProtoUnloaderContext = &FromHandle<hv::ProtoUnloaderContext>;
inline constexpr auto ptrFromHandle_Ptr_Rand = &FromHandle<hv::RandomGenerator>;
inline constexpr auto ptrFromHandle_hv_Domain = &FromHandle<hv::Domain>;
inline constexpr auto ptrFromHandle_hv_SparseOperation = &FromHandle<hv::SparseOperation>;
inline constexpr auto ptrFromHandle_hv_SparseSegmented = &FromHandle<hv::SparseSegmented>;
inline constexpr auto ptrFromHandle_hv_HyperBinary = &FromHandle<hv::HyperBinary>;
inline constexpr auto ptrFromHandle_hv_Replacement = &FromHandle<hv::Replacement>;
inline constexpr auto ptrFromHandle_hv_Association = &FromHandle<hv::Association>;
inline constexpr auto ptrFromHandle_hv_EAV = &FromHandle<hv::EAV>;
inline constexpr auto ptrFromHandle_hv_Sequence = &FromHandle<hv::Sequence>;
inline constexpr auto ptrFromHandle_hv_Set = &FromHandle<hv::Set>;
inline constexpr auto ptrFromHandle_hv_Vector = &FromHandle<hv::Vector>;
inline constexpr auto ptrFromHandle_hv_Composite = &FromHandle<hv::Composite>;
// Options and unloaders are only ever read: they resolve as const.
inline constexpr auto ptrFromHandle_hv_ProtoLoaderOption = &FromHandle<const hv::ProtoLoaderOption>;
inline constexpr auto ptrFromHandle_hv_ProtoUnloaderOption = &FromHandle<const hv::ProtoUnloaderOption>;
inline constexpr auto ptrFromHandle_hv_HyperBinaryProtoUnloader = &FromHandle<const hv::HyperBinaryProtoUnloader>;
inline constexpr auto ptrFromHandle_hv_HyperBinarySetProtoUnloader = &FromHandle<const hv::HyperBinarySetProtoUnloader>;
inline constexpr auto ptrFromHandle_Ptr_hv_Learner = &FromHandle<hv::Learner>;
inline constexpr auto ptrFromHandle_hv_HyperBinarySet = &FromHandle<hv::HyperBinarySet>;
// Of the sequence kind: exactly a uniform set (itself a sequence of vectors).
inline constexpr auto ptrFromHandle_hv_HyperBinaryUniformSet = &FromHandle<hv::HyperBinaryUniformSet>;
inline constexpr auto ptrFromHandle_hv_Substitution = &FromHandle<hv::Substitution>;

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_CONVERTERS_H_
