// The package functions of the hypervector algebra (hv_<Function>) and the
// getter and setter of the default domain.
//
// The geometry functions answer from the model tables, which read zeros for
// a model number outside 0..4 (so Width, SegmentSize and Cardinality read 1
// there). Vector and set arguments that the operation must read are refused
// when their handle is not live; sequence arguments that are not live are
// empty sequences.
#include "python/mirvanta/ext/python.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "python/mirvanta/ext/builtin_sequences.h"
#include "python/mirvanta/ext/converters.h"
#include "python/mirvanta/ext/hv_sequences.h"
#include "internal/hv/messages.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/xxhash.h"
#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/proto_options.h"

namespace mirvanta::ext {

namespace {

using base::Result;

hv::Model ModelOf(int32_t model) { return static_cast<hv::Model>(model); }

NewObject NewDomainObject(hv::Domain domain) {
  return MakeNewObject(std::make_shared<hv::Domain>(domain));
}

// A vector result that an operation returns through the interface: the
// plain vector it computed, held as a HyperBinary.
NewObject NewVectorValue(hv::SparseSegmented vector) {
  std::shared_ptr<hv::HyperBinary> value = std::make_shared<hv::SparseSegmented>(std::move(vector));
  return MakeNewObject(std::move(value));
}

// The default domain.

NewObject hv_d0() {
  return NewObject{std::make_shared<DefaultDomainObject>(), kTypeLabel<hv::Domain>};
}

Result<Void> hv_set_d0(int64_t val) {
  auto domain = PresentFromHandle<hv::Domain>(val);
  if (!domain.ok()) return domain.error();
  hv::SetD0(**domain);
  return Void{};
}

// Domains, contexts, references and generators.

NewObject hv_FromDomain(std::string domain) { return NewDomainObject(hv::FromDomain(domain)); }

NewObject hv_NewDomain(uint64_t domain) { return NewDomainObject(hv::NewDomain(domain)); }

NewObject hv_Background() {
  return NewObject{Holding<base::Context>::Box(base::Background()), kTypeLabel<base::Context>};
}

NewObject NewChunkReferenceObject(const std::string& domain, const std::string& ns,
                                  const std::string& token) {
  auto ref = std::make_shared<api::ChunkReference>();
  ref->set_domain(domain);
  ref->set_namespace_(ns);
  ref->set_token(token);
  return MakeNewObject(std::move(ref));
}

NewObject hv_NewChunkReference(std::string domain, std::string ns, std::string token) {
  return NewChunkReferenceObject(domain, ns, token);
}

NewObject hv_ChunkRef(std::string domain, std::string ns, std::string token) {
  return NewChunkReferenceObject(domain, ns, token);
}

NewObject hv_NewRNG(uint64_t high, uint64_t low) { return MakeNewObject(hv::NewRNG(high, low)); }

// Sets.

Result<NewObject> hv_NewWeightedSet(int64_t members, int64_t weights) {
  auto m = SliceFromHandle<HyperBinaryRef>(members);
  if (!m.ok()) return m.error();
  auto w = SliceFromHandle<double>(weights);
  if (!w.ok()) return w.error();
  auto set = hv::NewWeightedSet(std::move(*m), std::move(*w));
  if (!set.ok()) return set.error();
  return MakeNewObject(std::make_shared<hv::HyperBinaryWeightedSet>(std::move(*set)));
}

Result<NewObject> hv_NewUniformSet(int64_t members) {
  auto m = SliceFromHandle<HyperBinaryRef>(members);
  if (!m.ok()) return m.error();
  return MakeNewObject(std::make_shared<hv::HyperBinaryUniformSet>(hv::NewUniformSet(std::move(*m))));
}

// The frame measures, over two sets that must both be there.
template <Result<double> (*Measure)(const hv::HyperBinarySet&, const hv::HyperBinarySet&)>
Result<double> FrameMeasure(int64_t hc0, int64_t hc1) {
  auto a = PresentFromHandle<hv::HyperBinarySet>(hc0);
  if (!a.ok()) return a.error();
  auto b = PresentFromHandle<hv::HyperBinarySet>(hc1);
  if (!b.ok()) return b.error();
  return Measure(**a, **b);
}

// Vectors.

template <typename T, typename F>
auto WithTwo(int64_t x, int64_t y, F f) -> decltype(f(std::declval<const T&>(),
                                                      std::declval<const T&>())) {
  auto a = PresentFromHandle<T>(x);
  if (!a.ok()) return a.error();
  auto b = PresentFromHandle<T>(y);
  if (!b.ok()) return b.error();
  return f(**a, **b);
}

Result<bool> hv_IsInverseOf(int64_t x, int64_t y) {
  return WithTwo<hv::HyperBinary>(x, y, [](const hv::HyperBinary& a, const hv::HyperBinary& b) {
    return Result<bool>(hv::IsInverseOf(a, b));
  });
}

Result<bool> hv_Equal(int64_t x, int64_t y) {
  return WithTwo<hv::HyperBinary>(x, y, [](const hv::HyperBinary& a, const hv::HyperBinary& b) {
    return Result<bool>(hv::Equal(a, b));
  });
}

Result<uint32_t> hv_Overlap(int64_t x, int64_t y) {
  return WithTwo<hv::HyperBinary>(x, y, [](const hv::HyperBinary& a, const hv::HyperBinary& b) {
    return hv::Overlap(a, b);
  });
}

Result<uint32_t> hv_Hamming(int64_t x, int64_t y) {
  return WithTwo<hv::HyperBinary>(x, y, [](const hv::HyperBinary& a, const hv::HyperBinary& b) {
    return hv::Hamming(a, b);
  });
}

Result<uint32_t> hv_InnerProd(int64_t x, int64_t y) {
  return WithTwo<hv::HyperBinary>(x, y, [](const hv::HyperBinary& a, const hv::HyperBinary& b) {
    return hv::InnerProd(a, b);
  });
}

Result<double> hv_JaccardDistance(int64_t x, int64_t y) {
  return WithTwo<hv::HyperBinary>(x, y, [](const hv::HyperBinary& a, const hv::HyperBinary& b) {
    return hv::JaccardDistance(a, b);
  });
}

Result<double> hv_JaccardIndex(int64_t x, int64_t y) {
  return WithTwo<hv::HyperBinary>(x, y, [](const hv::HyperBinary& a, const hv::HyperBinary& b) {
    return hv::JaccardIndex(a, b);
  });
}

Result<uint64_t> hv_SeedHigh(int64_t hb) {
  auto v = PresentFromHandle<hv::HyperBinary>(hb);
  if (!v.ok()) return v.error();
  return hv::SeedHigh(**v);
}

Result<uint64_t> hv_SeedLow(int64_t hb) {
  auto v = PresentFromHandle<hv::HyperBinary>(hb);
  if (!v.ok()) return v.error();
  return hv::SeedLow(**v);
}

Result<bool> hv_IsIdentity(int64_t hb) {
  auto v = PresentFromHandle<hv::HyperBinary>(hb);
  if (!v.ok()) return v.error();
  return hv::IsIdentity(**v);
}

Result<NewObject> hv_Power(int64_t hb, int64_t k) {
  auto v = PresentFromHandle<hv::HyperBinary>(hb);
  if (!v.ok()) return v.error();
  return NewVectorValue(hv::Power(**v, k));
}

Result<NewObject> hv_Inverse(int64_t hb) {
  auto v = PresentFromHandle<hv::HyperBinary>(hb);
  if (!v.ok()) return v.error();
  return NewVectorValue(hv::Inverse(**v));
}

Result<NewObject> hv_Offsets(int64_t ss) {
  auto v = PresentFromHandle<hv::SparseSegmented>(ss);
  if (!v.ok()) return v.error();
  return NewSequence<uint32_t>(base::Slice<uint32_t>::FromVector(hv::Offsets(**v)));
}

// Hashes.

uint64_t hv_HashFromPrewired(int32_t p) {
  return hv::HashFromPrewired(static_cast<hv::Prewired>(p));
}

uint64_t hv_Hash64FromString(std::string s) { return hv::Hash64FromString(s); }

uint64_t hv_Hash64FromCategory(int32_t category) {
  return hv::Hash64FromCategory(static_cast<hv::Category>(category));
}

Result<uint64_t> hv_Hash64FromBytes(int64_t raw) {
  auto bytes = SliceFromHandle<uint8_t>(raw);
  if (!bytes.ok()) return bytes.error();
  std::vector<uint8_t> copy = bytes->ToVector();
  return hv::Hash64FromBytes(copy);
}

uint64_t hv_MirvantaStudioSeed() { return hv::MirvantaStudioSeed(); }

uint64_t hv_CurrTimeAsSeed() { return hv::CurrTimeAsSeed(); }

// Geometry.

double hv_Sparsity(int32_t model) { return hv::Sparsity(ModelOf(model)); }

uint32_t hv_DimFromSegmentOffset(int32_t model, uint32_t seg, uint32_t offset) {
  return hv::DimFromSegmentOffset(ModelOf(model), seg, offset);
}

uint32_t hv_ThresNoise(int32_t model) { return hv::ThresNoise(ModelOf(model)); }

uint32_t hv_SegmentMask(int32_t model) { return hv::SegmentMask(ModelOf(model)); }

uint32_t hv_Width(int32_t model) { return hv::Width(ModelOf(model)); }

int32_t hv_SparsityOffset(int32_t model) { return hv::SparsityOffset(ModelOf(model)); }

uint32_t hv_CardinalityTotalByte(int32_t model) {
  return hv::CardinalityTotalByte(ModelOf(model));
}

uint32_t hv_RandomOverlap(int32_t model) { return hv::RandomOverlap(ModelOf(model)); }

double hv_AssociationWeight(int32_t model, uint32_t overlap) {
  return hv::AssociationWeight(ModelOf(model), overlap);
}

uint32_t hv_SegmentSize(int32_t model) { return hv::SegmentSize(ModelOf(model)); }

uint32_t hv_Cardinality(int32_t model) { return hv::Cardinality(ModelOf(model)); }

// Options and contexts of the message forms.

NewObject NewLoaderContext(hv::ProtoLoaderContext context) {
  return MakeNewObject(std::make_shared<hv::ProtoLoaderContext>(context));
}

Result<NewObject> hv_GatherProtoLoadConfig(int64_t opts) {
  auto options = AppliedOptionsOf<ProtoLoaderOptionRef>(opts);
  if (!options.ok()) return options.error();
  return NewLoaderContext(hv::GatherProtoLoadConfig(*options));
}

Result<NewObject> hv_PrepareProtoUnloaderContext(int64_t ctx, int64_t opts) {
  auto context = FromHandle<base::Context>(ctx);
  if (!context.ok()) return context.error();
  auto options = AppliedOptionsOf<ProtoUnloaderOptionRef>(opts);
  if (!options.ok()) return options.error();
  return MakeNewObject(std::make_shared<hv::ProtoUnloaderContext>(
      hv::PrepareProtoUnloaderContext(*context, *options)));
}

// Unloading. A message handle that is not live is no message, which the
// algebra answers with its own failure.

template <typename T>
Result<NewObject> AsNewObject(Result<std::shared_ptr<T>> value) {
  if (!value.ok()) return value.error();
  return MakeNewObject(std::move(*value));
}

Result<NewObject> hv_UnloadHyperBinary(int64_t ctx, int64_t p, int64_t opts) {
  auto context = FromHandle<base::Context>(ctx);
  if (!context.ok()) return context.error();
  auto message = FromHandle<api::HyperBinaryProto>(p);
  if (!message.ok()) return message.error();
  auto options = AppliedOptionsOf<ProtoUnloaderOptionRef>(opts);
  if (!options.ok()) return options.error();
  std::shared_lock lock(MessageLock(message->get()));
  return AsNewObject(hv::UnloadHyperBinary(*context, message->get(), *options));
}

Result<NewObject> hv_UnloadHyperBinarySet(int64_t ctx, int64_t p, int64_t opts) {
  auto context = FromHandle<base::Context>(ctx);
  if (!context.ok()) return context.error();
  auto message = FromHandle<api::HyperBinarySetProto>(p);
  if (!message.ok()) return message.error();
  auto options = AppliedOptionsOf<ProtoUnloaderOptionRef>(opts);
  if (!options.ok()) return options.error();
  std::shared_lock lock(MessageLock(message->get()));
  return AsNewObject(hv::UnloadHyperBinarySet(*context, message->get(), *options));
}

Result<NewObject> hv_ExtractCode(int64_t c) {
  auto chunk = PresentFromHandle<api::Chunk>(c);
  if (!chunk.ok()) return chunk.error();
  std::shared_lock lock(MessageLock(chunk->get()));
  return AsNewObject(hv::ExtractCode(chunk->get()));
}

// Unloader registration. Python never holds an unloader, so a registration
// from here can only name a handle that is not live; registering nothing
// under a hint would break every later unload of that kind, so it is
// refused before any task starts and the registered unloader stays.

template <typename U, base::Error (*Register)(const std::string&, std::shared_ptr<const U>)>
Deferred RegisterUnloader(std::string hint, int64_t unloader) {
  auto found = PresentFromHandle<const U>(unloader);
  if (!found.ok()) return Deferred{nullptr, found.error()};
  return Deferred{[hint = std::move(hint), u = *found] { (void)Register(hint, u); }};
}

// Messages by short name.

// The bytes of a byte sequence; one that is not live holds none.
Result<std::string> BytesOf(int64_t b) {
  auto bytes = SliceFromHandle<uint8_t>(b);
  if (!bytes.ok()) return bytes.error();
  std::vector<uint8_t> copy = bytes->ToVector();
  return std::string(copy.begin(), copy.end());
}

NewObject hv_NewMessage(std::string name) { return MakeNewObject(hv::NewMessage(name)); }

Result<NewObject> hv_Marshal(int64_t pb) {
  auto message = FromHandle<google::protobuf::Message>(pb);
  if (!message.ok()) return message.error();
  Result<std::string> encoded = [&] {
    std::shared_lock lock(MessageLock(message->get()));
    return hv::Marshal(message->get());
  }();
  if (!encoded.ok()) return encoded.error();
  std::vector<uint8_t> bytes(encoded->begin(), encoded->end());
  return NewSequence<uint8_t>(base::Slice<uint8_t>::FromVector(std::move(bytes)));
}

Result<std::string> hv_MarshalJSON(int64_t pb) {
  auto message = FromHandle<google::protobuf::Message>(pb);
  if (!message.ok()) return message.error();
  std::shared_lock lock(MessageLock(message->get()));
  return hv::MarshalJSON(message->get());
}

base::Error hv_Unmarshal(int64_t b, int64_t m) {
  auto bytes = BytesOf(b);
  if (!bytes.ok()) return bytes.error();
  auto message = PresentFromHandle<google::protobuf::Message>(m);
  if (!message.ok()) return message.error();
  std::unique_lock lock(MessageLock(message->get()));
  return hv::Unmarshal(*bytes, message->get());
}

base::Error hv_UnmarshalJSON(std::string raw, int64_t m) {
  auto message = PresentFromHandle<google::protobuf::Message>(m);
  if (!message.ok()) return message.error();
  std::unique_lock lock(MessageLock(message->get()));
  return hv::UnmarshalJSON(raw, message->get());
}

Result<NewObject> hv_UnmarshalInto(int64_t b, std::string name) {
  auto bytes = BytesOf(b);
  if (!bytes.ok()) return bytes.error();
  return AsNewObject(hv::UnmarshalInto(*bytes, name));
}

Result<NewObject> hv_UnmarshalJSONInto(std::string raw, std::string name) {
  return AsNewObject(hv::UnmarshalJSONInto(raw, name));
}

constexpr Lock K = Lock::kKeep;
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> DefaultDomainEntries() {
  return {
      Entry<&hv_d0, K>::Make("hv_d0"),
      Entry<&hv_set_d0, K, "val">::Make("hv_set_d0"),
  };
}

std::vector<Record> PackageFunctionEntries() {
  using hv::FrameCorrelation;
  using hv::FrameCross;
  using hv::FrameCrossNoise;
  using hv::FrameInnerProduct;
  return {
      Entry<&hv_FromDomain, R, "domain">::Make("hv_FromDomain"),
      Entry<&hv_NewDomain, R, "domain">::Make("hv_NewDomain"),
      Entry<&hv_NewWeightedSet, R, "members", "weights">::Make("hv_NewWeightedSet"),
      Entry<&hv_GatherProtoLoadConfig, R, "opts">::Make("hv_GatherProtoLoadConfig"),
      Entry<&hv_PrepareProtoUnloaderContext, R, "ctx", "opts">::Make(
          "hv_PrepareProtoUnloaderContext"),
      Entry<&hv_Background, R>::Make("hv_Background"),
      Entry<&hv_HashFromPrewired, R, "p">::Make("hv_HashFromPrewired"),
      Entry<&hv_IsInverseOf, R, "x", "y">::Make("hv_IsInverseOf"),
      Entry<&hv_Sparsity, R, "model">::Make("hv_Sparsity"),
      Entry<&hv_DimFromSegmentOffset, R, "model", "seg", "offset">::Make("hv_DimFromSegmentOffset"),
      Entry<&hv_Equal, R, "x", "y">::Make("hv_Equal"),
      Entry<&FrameMeasure<&FrameCorrelation>, R, "hc0", "hc1">::Make("hv_FrameCorrelation"),
      Entry<&hv_Hash64FromString, R, "s">::Make("hv_Hash64FromString"),
      Entry<&hv_NewChunkReference, R, "domain", "namespace", "token">::Make("hv_NewChunkReference"),
      Entry<&hv_Overlap, R, "x", "y">::Make("hv_Overlap"),
      Entry<&hv_SeedHigh, R, "hb">::Make("hv_SeedHigh"),
      Entry<&FrameMeasure<&FrameInnerProduct>, R, "hc0", "hc1">::Make("hv_FrameInnerProduct"),
      Entry<&hv_ThresNoise, R, "model">::Make("hv_ThresNoise"),
      Entry<&hv_UnloadHyperBinary, R, "ctx", "p", "opts">::Make("hv_UnloadHyperBinary"),
      Entry<&hv_UnloadHyperBinarySet, R, "ctx", "p", "opts">::Make("hv_UnloadHyperBinarySet"),
      Entry<&hv_UnmarshalJSON, R, "raw", "m">::Make("hv_UnmarshalJSON"),
      Entry<&hv_SegmentMask, R, "model">::Make("hv_SegmentMask"),
      Entry<&hv_UnmarshalInto, R, "b", "name">::Make("hv_UnmarshalInto"),
      Entry<&FrameMeasure<&FrameCrossNoise>, R, "hc0", "hc1">::Make("hv_FrameCrossNoise"),
      Entry<&hv_Offsets, R, "ss">::Make("hv_Offsets"),
      Entry<&RegisterUnloader<hv::HyperBinarySetProtoUnloader, &hv::RegisterHyperBinarySetProtoUnloader>,
            R, "hint", "unloader", "inBackground">::Make("hv_RegisterHyperBinarySetProtoUnloader"),
      Entry<&hv_Unmarshal, R, "b", "m">::Make("hv_Unmarshal"),
      Entry<&hv_Width, R, "model">::Make("hv_Width"),
      Entry<&hv_SparsityOffset, R, "model">::Make("hv_SparsityOffset"),
      Entry<&hv_CardinalityTotalByte, R, "model">::Make("hv_CardinalityTotalByte"),
      Entry<&FrameMeasure<&FrameCross>, R, "hc0", "hc1">::Make("hv_FrameCross"),
      Entry<&hv_Hamming, R, "x", "y">::Make("hv_Hamming"),
      Entry<&hv_Hash64FromCategory, R, "category">::Make("hv_Hash64FromCategory"),
      Entry<&hv_MirvantaStudioSeed, R>::Make("hv_MirvantaStudioSeed"),
      Entry<&hv_Power, R, "hb", "k">::Make("hv_Power"),
      Entry<&hv_JaccardDistance, R, "x", "y">::Make("hv_JaccardDistance"),
      Entry<&hv_RandomOverlap, R, "model">::Make("hv_RandomOverlap"),
      Entry<&hv_AssociationWeight, R, "model", "overlap">::Make("hv_AssociationWeight"),
      Entry<&hv_CurrTimeAsSeed, R>::Make("hv_CurrTimeAsSeed"),
      Entry<&hv_IsIdentity, R, "hb">::Make("hv_IsIdentity"),
      Entry<&hv_JaccardIndex, R, "x", "y">::Make("hv_JaccardIndex"),
      Entry<&hv_NewMessage, R, "name">::Make("hv_NewMessage"),
      Entry<&hv_SegmentSize, R, "model">::Make("hv_SegmentSize"),
      Entry<&hv_ChunkRef, R, "domain", "namespace", "token">::Make("hv_ChunkRef"),
      Entry<&hv_InnerProd, R, "x", "y">::Make("hv_InnerProd"),
      Entry<&hv_Inverse, R, "hb">::Make("hv_Inverse"),
      Entry<&hv_NewUniformSet, R, "members">::Make("hv_NewUniformSet"),
      Entry<&hv_Hash64FromBytes, R, "raw">::Make("hv_Hash64FromBytes"),
      Entry<&hv_SeedLow, R, "hb">::Make("hv_SeedLow"),
      Entry<&hv_Cardinality, R, "model">::Make("hv_Cardinality"),
      Entry<&hv_MarshalJSON, R, "pb">::Make("hv_MarshalJSON"),
      Entry<&hv_NewRNG, R, "high", "low">::Make("hv_NewRNG"),
      Entry<&hv_UnmarshalJSONInto, R, "raw", "name">::Make("hv_UnmarshalJSONInto"),
      Entry<&hv_Marshal, R, "pb">::Make("hv_Marshal"),
      Entry<&hv_ExtractCode, R, "c">::Make("hv_ExtractCode"),
      Entry<&RegisterUnloader<hv::HyperBinaryProtoUnloader, &hv::RegisterHyperBinaryProtoUnloader>,
            R, "hint", "unloader", "inBackground">::Make("hv_RegisterHyperBinaryProtoUnloader"),
  };
}

}  // namespace mirvanta::ext
