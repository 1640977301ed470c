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
#include "python/mirvanta/ext/hv_sequences.h"
#include "internal/hv/messages.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/xxhash.h"
#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/message_converters.h"

namespace mirvanta::ext {

namespace {

using base::Result;
using Vector = Live<hv::HyperBinary>;

// The cast checks nothing, so a number such as 7 or -1 goes on to the algebra as it came. The
// geometry entries count on the model tables to answer for it and raise no exception of their own.
hv::Model ModelOf(int32_t model) { return static_cast<hv::Model>(model); }

// The default domain.

NewObject hv_d0() {
  // Built by hand rather than through MakeNewObject, because the object and its label differ: a
  // DefaultDomainObject goes out under the registration of hv::Domain. Each call makes another
  // object.
  return NewObject{std::make_shared<DefaultDomainObject>(), RegistrationOf<hv::Domain>()};
}

void hv_set_d0(Live<hv::Domain> val) { hv::SetD0(*val); }

// Domains, contexts, references and generators.

NewObject hv_FromDomain(std::string domain) { return NewCopy(hv::FromDomain(domain)); }

NewObject hv_NewDomain(uint64_t domain) { return NewCopy(hv::NewDomain(domain)); }

// MakeNewObject registers the very context that base::Background() returned, where NewCopy would
// put a fresh object behind the handle.
NewObject hv_Background() { return MakeNewObject(base::Background()); }

// The common body of hv_NewChunkReference and hv_ChunkRef, so that the two Python names cannot
// drift apart in what they build.
NewObject NewChunkReferenceObject(const std::string& domain, const std::string& ns,
                                  const std::string& token) {
  // No message lock is needed while the fields are set: the message is new, and no handle names it
  // until the entry registers the returned object.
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

// Sets. They keep the storage of their sequence arguments.

Result<NewObject> hv_NewWeightedSet(Seq<HyperBinaryRef> members, Seq<double> weights) {
  auto set = hv::NewWeightedSet(std::move(members.slice), std::move(weights.slice));
  // A failure has to leave here, since the next line dereferences the result. Python then gets an
  // exception and no handle is made.
  if (!set.ok()) return set.error();
  return NewCopy(std::move(*set));
}

// Unlike the weighted form this one has no failure to pass on, so it returns a plain NewObject
// instead of a Result.
NewObject hv_NewUniformSet(Seq<HyperBinaryRef> members) {
  return NewCopy(hv::NewUniformSet(std::move(members.slice)));
}

// The frame measures, over two sets that must both be there.
template <Result<double> (*Measure)(const hv::HyperBinarySet&, const hv::HyperBinarySet&)>
Result<double> FrameMeasure(Live<hv::HyperBinarySet> hc0, Live<hv::HyperBinarySet> hc1) {
  // Measure is a template argument, so each frame entry gets a function of its own from this one
  // body. A failed measure travels in the Result and becomes an exception instead of a number.
  return Measure(*hc0, *hc1);
}

// Vectors, every one of them there.

template <auto Op>
auto OfTwo(Vector x, Vector y) {
  // The return type is deduced from Op, and it selects the Build overload that makes the Python
  // value: a bool becomes True or False, a double a float. Op must name a function without
  // overloads, because an auto template parameter gives the compiler nothing to choose between
  // them.
  return Op(*x, *y);
}

template <auto Op>
auto OfOne(Vector hb) {
  return Op(*hb);
}

Result<NewObject> hv_Power(Vector hb, int64_t k) {
  // The explicit type declares the result as hv::HyperBinary, while NewCopy still allocates the
  // concrete type that the operation returned, so nothing is sliced off. Without it the handle
  // would carry the label of the concrete type.
  return NewCopy<hv::HyperBinary>(hv::Power(*hb, k));
}

Result<NewObject> hv_Inverse(Vector hb) { return NewCopy<hv::HyperBinary>(hv::Inverse(*hb)); }

// Takes hv::SparseSegmented where the entries above take hv::HyperBinary, because offsets are read
// from that form alone. They come back as a handle to a uint32_t sequence, not as a Python list.
NewObject hv_Offsets(Live<hv::SparseSegmented> ss) {
  return NewSequence<uint32_t>(base::Slice<uint32_t>::FromVector(hv::Offsets(*ss)));
}

// Hashes.

uint64_t hv_HashFromPrewired(int32_t p) {
  return hv::HashFromPrewired(static_cast<hv::Prewired>(p));
}

uint64_t hv_Hash64FromString(std::string s) { return hv::Hash64FromString(s); }

uint64_t hv_Hash64FromCategory(int32_t category) {
  return hv::Hash64FromCategory(static_cast<hv::Category>(category));
}

// A byte sequence that is not live arrives as no bytes, so the caller gets the hash of empty input
// and no exception.
uint64_t hv_Hash64FromBytes(Items<uint8_t> raw) { return hv::Hash64FromBytes(raw.items); }

uint64_t hv_MirvantaStudioSeed() { return hv::MirvantaStudioSeed(); }

uint64_t hv_CurrTimeAsSeed() { return hv::CurrTimeAsSeed(); }

// Geometry.

template <auto Of>
auto OfModel(int32_t model) {
  return Of(ModelOf(model));
}

uint32_t hv_DimFromSegmentOffset(int32_t model, uint32_t seg, uint32_t offset) {
  return hv::DimFromSegmentOffset(ModelOf(model), seg, offset);
}

double hv_AssociationWeight(int32_t model, uint32_t overlap) {
  return hv::AssociationWeight(ModelOf(model), overlap);
}

// Options and contexts of the message forms.

NewObject hv_GatherProtoLoadConfig(LoadOptions opts) {
  return NewCopy(hv::GatherProtoLoadConfig(opts.items));
}

NewObject hv_PrepareProtoUnloaderContext(Ctx ctx, UnloadOptions opts) {
  return NewCopy(hv::PrepareProtoUnloaderContext(ctx.context, opts.items));
}

// Unloading. A message handle that is not live is no message, which the
// algebra answers with its own failure.

template <typename Message, auto Unload>
Result<NewObject> UnloadOf(Ctx ctx, Maybe<Message> p, UnloadOptions opts) {
  // The lock is shared because unloading only reads the message: several unloads may run at once,
  // while hv_Unmarshal and hv_UnmarshalJSON, which take the same lock exclusively, wait. It is
  // held until the Unload call below has returned.
  std::shared_lock lock(MessageLock(p.object.get()));
  // MakeNewObject, not NewValue, registers the result: the handle is not marked as held by value,
  // so the object is addressed in place.
  return MakeNewObject(Unload(ctx.context, p.object.get(), opts.items));
}

// Live rather than Maybe: a dead chunk handle is refused while the arguments are converted, so the
// algebra is never asked about a missing chunk.
Result<NewObject> hv_ExtractCode(Live<api::Chunk> c) {
  std::shared_lock lock(MessageLock(c.object.get()));
  return MakeNewObject(hv::ExtractCode(c.object.get()));
}

// Unloader registration. Python never holds an unloader, so a registration
// from here can only name a handle that is not live; registering nothing
// under a hint would break every later unload of that kind, so it is
// refused before any task starts and the registered unloader stays.

template <typename U, base::Error (*Register)(const std::string&, std::shared_ptr<const U>)>
Deferred RegisterUnloader(std::string hint, Live<const U> unloader) {
  // The closure owns the hint and a share of the unloader, because a Deferred may run as a
  // background task after this call has returned. Captured references to the parameters would
  // dangle by then.
  return Deferred{[hint = std::move(hint), u = unloader.object.Share()] {
    (void)Register(hint, u);
  }};
}

// Messages by short name.

// The bytes of a byte sequence; one that is not live holds none.
std::string BytesOf(const Items<uint8_t>& b) { return std::string(b.items.begin(), b.items.end()); }

// With no Result in the signature, a null message from the algebra reaches Python as the handle
// -1, not as an exception.
NewObject hv_NewMessage(std::string name) { return MakeNewObject(hv::NewMessage(name)); }

Result<NewObject> hv_Marshal(Maybe<google::protobuf::Message> pb) {
  // The lambda limits the lock to the encoding itself. The check and the copy below work on a
  // private string, so a writer waiting for the message need not wait for them.
  Result<std::string> encoded = [&] {
    std::shared_lock lock(MessageLock(pb.object.get()));
    return hv::Marshal(pb.object.get());
  }();
  if (!encoded.ok()) return encoded.error();
  // Each char is converted to an unsigned byte, so the byte 0xFF arrives as 255 even where char is
  // signed and holds it as -1.
  std::vector<uint8_t> bytes(encoded->begin(), encoded->end());
  // The encoding goes out as a byte sequence because a std::string result is built with
  // PyUnicode_FromString, which stops at the first zero byte and demands UTF-8. Protobuf's binary
  // form guarantees neither.
  return NewSequence<uint8_t>(base::Slice<uint8_t>::FromVector(std::move(bytes)));
}

// JSON is text, so it can go out as a Python string directly, without the byte sequence that
// hv_Marshal needs.
Result<std::string> hv_MarshalJSON(Maybe<google::protobuf::Message> pb) {
  std::shared_lock lock(MessageLock(pb.object.get()));
  return hv::MarshalJSON(pb.object.get());
}

base::Error hv_Unmarshal(Items<uint8_t> b, Live<google::protobuf::Message> m) {
  // The exclusive lock keeps readers such as hv_Marshal from seeing a half-filled message. A
  // shared lock would let them in while the fields are being written.
  std::unique_lock lock(MessageLock(m.object.get()));
  return hv::Unmarshal(BytesOf(b), m.object.get());
}

base::Error hv_UnmarshalJSON(std::string raw, Live<google::protobuf::Message> m) {
  // Exclusive for the same reason as in hv_Unmarshal: the parsed fields are written into a message
  // that other threads may reach through its handle.
  std::unique_lock lock(MessageLock(m.object.get()));
  return hv::UnmarshalJSON(raw, m.object.get());
}

// The message is created by the call itself, so there is nobody to lock out, unlike hv_Unmarshal,
// which fills one that already has a handle. On failure no handle is registered.
Result<NewObject> hv_UnmarshalInto(Items<uint8_t> b, std::string name) {
  return MakeNewObject(hv::UnmarshalInto(BytesOf(b), name));
}

Result<NewObject> hv_UnmarshalJSONInto(std::string raw, std::string name) {
  return MakeNewObject(hv::UnmarshalJSONInto(raw, name));
}

constexpr Lock K = Lock::kKeep;
// The functions in the table below run without the interpreter lock, so they must not touch Python
// objects or call the Python C API. That is also why messages need MessageLock: two Python threads
// can be inside these functions at the same time.
constexpr Lock R = Lock::kRelease;

}  // namespace

std::vector<Record> DefaultDomainEntries() {
  return VariableEntries<&hv_d0, &hv_set_d0>("hv_d0", "hv_set_d0");
}

std::vector<Record> PackageFunctionEntries() {
  using hv::FrameCorrelation;
  using hv::FrameCross;
  using hv::FrameCrossNoise;
  using hv::FrameInnerProduct;
  // The strings after R are the Python argument names, given in the order of the C++ parameters,
  // and they may differ from the C++ ones: ns is passed as namespace. A Deferred function has one
  // name more than it has parameters. RegisterUnloader takes two but lists three, as the entry
  // itself consumes the last, inBackground, to decide whether the operation runs now or as a
  // background task.
  return {
      Entry<&hv_FromDomain, R, "domain">::Make("hv_FromDomain"),
      Entry<&hv_NewDomain, R, "domain">::Make("hv_NewDomain"),
      Entry<&hv_NewWeightedSet, R, "members", "weights">::Make("hv_NewWeightedSet"),
      Entry<&hv_GatherProtoLoadConfig, R, "opts">::Make("hv_GatherProtoLoadConfig"),
      Entry<&hv_PrepareProtoUnloaderContext, R, "ctx", "opts">::Make(
          "hv_PrepareProtoUnloaderContext"),
      Entry<&hv_Background, R>::Make("hv_Background"),
      Entry<&hv_HashFromPrewired, R, "p">::Make("hv_HashFromPrewired"),
      Entry<&OfTwo<&hv::IsInverseOf>, R, "x", "y">::Make("hv_IsInverseOf"),
      Entry<&OfModel<&hv::Sparsity>, R, "model">::Make("hv_Sparsity"),
      Entry<&hv_DimFromSegmentOffset, R, "model", "seg", "offset">::Make("hv_DimFromSegmentOffset"),
      Entry<&OfTwo<&hv::Equal>, R, "x", "y">::Make("hv_Equal"),
      Entry<&FrameMeasure<&FrameCorrelation>, R, "hc0", "hc1">::Make("hv_FrameCorrelation"),
      Entry<&hv_Hash64FromString, R, "s">::Make("hv_Hash64FromString"),
      Entry<&hv_NewChunkReference, R, "domain", "namespace", "token">::Make("hv_NewChunkReference"),
      Entry<&OfTwo<&hv::Overlap>, R, "x", "y">::Make("hv_Overlap"),
      Entry<&OfOne<&hv::SeedHigh>, R, "hb">::Make("hv_SeedHigh"),
      Entry<&FrameMeasure<&FrameInnerProduct>, R, "hc0", "hc1">::Make("hv_FrameInnerProduct"),
      Entry<&OfModel<&hv::ThresNoise>, R, "model">::Make("hv_ThresNoise"),
      Entry<&UnloadOf<api::HyperBinaryProto, &hv::UnloadHyperBinary>, R, "ctx", "p", "opts">::Make("hv_UnloadHyperBinary"),
      Entry<&UnloadOf<api::HyperBinarySetProto, &hv::UnloadHyperBinarySet>, R, "ctx", "p", "opts">::Make("hv_UnloadHyperBinarySet"),
      Entry<&hv_UnmarshalJSON, R, "raw", "m">::Make("hv_UnmarshalJSON"),
      Entry<&OfModel<&hv::SegmentMask>, R, "model">::Make("hv_SegmentMask"),
      Entry<&hv_UnmarshalInto, R, "b", "name">::Make("hv_UnmarshalInto"),
      Entry<&FrameMeasure<&FrameCrossNoise>, R, "hc0", "hc1">::Make("hv_FrameCrossNoise"),
      Entry<&hv_Offsets, R, "ss">::Make("hv_Offsets"),
      Entry<&RegisterUnloader<hv::HyperBinarySetProtoUnloader, &hv::RegisterHyperBinarySetProtoUnloader>,
            R, "hint", "unloader", "inBackground">::Make("hv_RegisterHyperBinarySetProtoUnloader"),
      Entry<&hv_Unmarshal, R, "b", "m">::Make("hv_Unmarshal"),
      Entry<&OfModel<&hv::Width>, R, "model">::Make("hv_Width"),
      Entry<&OfModel<&hv::SparsityOffset>, R, "model">::Make("hv_SparsityOffset"),
      Entry<&OfModel<&hv::CardinalityTotalByte>, R, "model">::Make("hv_CardinalityTotalByte"),
      Entry<&FrameMeasure<&FrameCross>, R, "hc0", "hc1">::Make("hv_FrameCross"),
      Entry<&OfTwo<&hv::Hamming>, R, "x", "y">::Make("hv_Hamming"),
      Entry<&hv_Hash64FromCategory, R, "category">::Make("hv_Hash64FromCategory"),
      Entry<&hv_MirvantaStudioSeed, R>::Make("hv_MirvantaStudioSeed"),
      Entry<&hv_Power, R, "hb", "k">::Make("hv_Power"),
      Entry<&OfTwo<&hv::JaccardDistance>, R, "x", "y">::Make("hv_JaccardDistance"),
      Entry<&OfModel<&hv::RandomOverlap>, R, "model">::Make("hv_RandomOverlap"),
      Entry<&hv_AssociationWeight, R, "model", "overlap">::Make("hv_AssociationWeight"),
      Entry<&hv_CurrTimeAsSeed, R>::Make("hv_CurrTimeAsSeed"),
      Entry<&OfOne<&hv::IsIdentity>, R, "hb">::Make("hv_IsIdentity"),
      Entry<&OfTwo<&hv::JaccardIndex>, R, "x", "y">::Make("hv_JaccardIndex"),
      Entry<&hv_NewMessage, R, "name">::Make("hv_NewMessage"),
      Entry<&OfModel<&hv::SegmentSize>, R, "model">::Make("hv_SegmentSize"),
      Entry<&hv_ChunkRef, R, "domain", "namespace", "token">::Make("hv_ChunkRef"),
      Entry<&OfTwo<&hv::InnerProd>, R, "x", "y">::Make("hv_InnerProd"),
      Entry<&hv_Inverse, R, "hb">::Make("hv_Inverse"),
      Entry<&hv_NewUniformSet, R, "members">::Make("hv_NewUniformSet"),
      Entry<&hv_Hash64FromBytes, R, "raw">::Make("hv_Hash64FromBytes"),
      Entry<&OfOne<&hv::SeedLow>, R, "hb">::Make("hv_SeedLow"),
      Entry<&OfModel<&hv::Cardinality>, R, "model">::Make("hv_Cardinality"),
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
