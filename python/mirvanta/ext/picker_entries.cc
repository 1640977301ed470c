// The picker and producer constructors of the associative memory. Every
// entry only builds a value; what a picker picks or a producer writes
// happens later, when a store or a view runs it.
//
// What a built value keeps:
//   - inner pickers, vectors, composites given through an interface and the
//     chunk and extra messages: the very objects the handles name;
//   - the record arguments (set, sequence, EAV, association, vector, the
//     sparse operation, the plain vectors of a weighted association): a
//     copy taken at the call (a sparse operation's copy shares its random
//     stream);
//   - the picker, reference and coordinate sequences: their element storage
//     as it is at the call, so a later _set through the sequence is seen
//     and a later _append is not; the token sequences are copied.
// A handle that a value keeps for later must name a live object: a dead one
// is refused at the call rather than found missing at pick time.
#include "python/mirvanta/ext/python.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "internal/hv/composite.h"
#include "internal/hv/domain.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/picker.h"
#include "internal/memory/prober.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_association.h"
#include "internal/memory/producer_eav.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/producer_vector.h"
#include "internal/memory/relational.h"
#include "python/mirvanta/ext/builtin_sequences.h"
#include "python/mirvanta/ext/hv_converters.h"
#include "python/mirvanta/ext/memory_converters.h"
#include "python/mirvanta/ext/memory_sequences.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

namespace {

using base::Result;
namespace mem = memory;

// A record argument copied at the call. A composed value that an operation
// returned through an interface (a Compose or Clone result) is held by value
// and refused: records are built through the domain factory, which holds
// them in place. A plain vector held by value is taken as it is.
template <typename T>
struct RecordCopy : HandleArg {
  std::shared_ptr<T> record;

  base::Error Resolve(std::string_view arg) {
    ObjectRef<T> found;
    base::Error refused = RefFromHandle<false>(
        handle, arg, found, true, [&](const HandleTable::Entry& entry) {
          if (!entry.as.by_value ||
              KindCast<const hv::CompositeBase>::Of(entry.object.get(), entry.type) == nullptr) {
            return base::Error();
          }
          return NamesOther(arg, handle, Described(entry) + " held by value",
                            WhatOf<T>() + " held in place (build it through the domain factory)");
        });
    if (!refused.ok()) return refused;
    record = std::make_shared<T>(*found);
    return base::Error();
  }
};

using Picker = Live<mem::CodePicker>;
using Extra = Maybe<google::protobuf::Any>;
using RefSeq = Seq<ChunkReferenceRef>;

NewObject AsPicker(std::shared_ptr<mem::CodePicker> picker) {
  return MakeNewObject(std::move(picker));
}
NewObject AsProducer(std::shared_ptr<mem::ChunkProducer> producer) {
  return MakeNewObject(std::move(producer));
}
Result<NewObject> AsProducer(Result<std::shared_ptr<mem::ChunkProducer>> producer) {
  if (!producer.ok()) return producer.error();
  return AsProducer(std::move(*producer));
}

// Pickers by key.

NewObject All() { return AsPicker(mem::All()); }
NewObject ByDomain(uint64_t domain) { return AsPicker(mem::ByDomain(domain)); }
NewObject ByDomainSeed(uint64_t domain, uint64_t seed) {
  return AsPicker(mem::ByDomainSeed(domain, seed));
}
NewObject ByDomainNamespace(uint64_t domain, std::string ns) {
  return AsPicker(mem::ByDomainNamespace(domain, ns));
}
NewObject ByReference(std::string domain, std::string ns, std::string token) {
  return AsPicker(mem::ByReference(domain, ns, token));
}

// Pickers of given values.

NewObject CodeAsPicker(Live<hv::HyperBinary> code) {
  return AsPicker(mem::CodeAsPicker(code.object));
}
NewObject ChunkAsPicker(Live<api::Chunk> chunk) {
  return AsPicker(mem::ChunkAsPicker(chunk.object));
}
NewObject CompositeAsPicker(Live<hv::Composite> c, RecordCopy<hv::SparseOperation> so) {
  return AsPicker(mem::CompositeAsPicker(c.object, *so.record));
}
NewObject SemanticCode(Picker inner) { return AsPicker(mem::SemanticCode(inner.object)); }

// Relational pickers.

template <std::shared_ptr<mem::CodePicker> (*Make)(std::shared_ptr<mem::CodePicker>)>
NewObject Over(Picker inner) {
  return AsPicker(Make(inner.object));
}
NewObject SequenceMembers(Picker seq, int64_t start, int64_t limit) {
  return AsPicker(mem::SequenceMembers(seq.object, start, limit));
}
NewObject SequencesWithMember(Picker member, int64_t pos) {
  return AsPicker(mem::SequencesWithMember(member.object, pos));
}
// Any of the three may be absent; a handle that names an object of another
// kind is still refused.
NewObject EAVBy(uint64_t domain, Maybe<mem::CodePicker> entity, Maybe<mem::CodePicker> attribute,
                Maybe<mem::CodePicker> value) {
  return AsPicker(
      mem::EAVBy(hv::Domain(domain), entity.object, attribute.object, value.object));
}

// Composed pickers.

NewObject WithCategory(int32_t category) { return AsPicker(mem::WithCategory(category)); }
NewObject Combined(Seq<CodePickerRef> pickers) { return AsPicker(mem::Combined(pickers.slice)); }
NewObject Follow(Picker root, std::string decorator) {
  return AsPicker(mem::Follow(root.object, std::move(decorator)));
}
NewObject NearNeighborProber(Picker probe) {
  return AsPicker(mem::NearNeighborProber(probe.object));
}

// Producers.

NewObject TerminalCode(std::string note, std::string domain, Extra extra, RefSeq refs) {
  return AsProducer(mem::TerminalCode(std::move(note), std::move(domain), extra.object,
                                      refs.slice));
}

template <typename T,
          std::shared_ptr<mem::ChunkProducer> (*Make)(std::shared_ptr<const T>, std::string,
                                                       std::string,
                                                       std::shared_ptr<const google::protobuf::Any>,
                                                       mem::ChunkReferenceSlice)>
NewObject FromRecord(RecordCopy<T> record, std::string note, std::string domain, Extra extra,
                     RefSeq refs) {
  return AsProducer(Make(record.record, std::move(note), std::move(domain), extra.object,
                         refs.slice));
}

// A vector producer that reads its coordinates from the sequence's storage
// each time it is used, so that a coordinate replaced through the sequence
// after construction is seen, as in every other kept sequence.
class CoordinatesVectorProducer final : public mem::ChunkProducer {
 public:
  CoordinatesVectorProducer(std::string origin, base::Slice<double> coords,
                            std::shared_ptr<mem::CodePicker> step, std::string note,
                            std::string domain,
                            std::shared_ptr<const google::protobuf::Any> extra,
                            mem::ChunkReferenceSlice refs)
      : origin_(std::move(origin)),
        coords_(std::move(coords)),
        step_(std::move(step)),
        note_(std::move(note)),
        domain_(std::move(domain)),
        extra_(std::move(extra)),
        refs_(std::move(refs)) {}

  Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                              mem::SubstrateMutableView& view) override {
    return Now()->Produce(ctx, view);
  }
  Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
    return Now()->ProtoLoad();
  }

 private:
  std::shared_ptr<mem::ChunkProducer> Now() const {
    return mem::Vector(origin_, coords_.ToVector(), step_, note_, domain_, extra_, refs_);
  }

  const std::string origin_;
  const base::Slice<double> coords_;
  const std::shared_ptr<mem::CodePicker> step_;
  const std::string note_;
  const std::string domain_;
  const std::shared_ptr<const google::protobuf::Any> extra_;
  const mem::ChunkReferenceSlice refs_;
};

NewObject Vector(std::string origin, Seq<double> coords, Maybe<mem::CodePicker> step,
                 std::string note, std::string domain, Extra extra, RefSeq refs) {
  return AsProducer(std::make_shared<CoordinatesVectorProducer>(
      std::move(origin), coords.slice, step.object, std::move(note), std::move(domain),
      extra.object, refs.slice));
}

template <std::shared_ptr<mem::ChunkProducer> (*Make)(
    std::string, const std::vector<std::string>&, std::string, std::string,
    std::shared_ptr<const google::protobuf::Any>, mem::ChunkReferenceSlice)>
NewObject FromTokens(std::string ns, Items<std::string> tokens, std::string note,
                     std::string domain, Extra extra, RefSeq refs) {
  return AsProducer(Make(std::move(ns), tokens.items, std::move(note), std::move(domain),
                         extra.object, refs.slice));
}

Result<NewObject> KeyValue(Live<hv::HyperBinary> key, Live<hv::HyperBinary> value,
                           std::string note, std::string domain, Extra extra, RefSeq refs) {
  return AsProducer(mem::KeyValue(key.object, value.object, std::move(note), std::move(domain),
                                  extra.object, refs.slice));
}
Result<NewObject> EAV(Maybe<hv::HyperBinary> entity, Live<hv::HyperBinary> attribute,
                      Live<hv::HyperBinary> value, std::string note, std::string domain,
                      Extra extra, RefSeq refs) {
  return AsProducer(mem::EAV(entity.object, attribute.object, value.object, std::move(note),
                             std::move(domain), extra.object, refs.slice));
}
Result<NewObject> Association(Live<hv::HyperBinary> root, std::string decorator,
                              Live<hv::HyperBinary> target, std::string note,
                              std::string domain, Extra extra, RefSeq refs) {
  return AsProducer(mem::Association(root.object, std::move(decorator), target.object,
                                     std::move(note), std::move(domain), extra.object,
                                     refs.slice));
}
Result<NewObject> WeightedAssociation(RecordCopy<hv::SparseSegmented> root,
                                      std::string decorator,
                                      RecordCopy<hv::SparseSegmented> target, double weight,
                                      std::string note, std::string domain, Extra extra,
                                      RefSeq refs) {
  return AsProducer(mem::WeightedAssociation(root.record, std::move(decorator), target.record,
                                             weight, std::move(note), std::move(domain),
                                             extra.object, refs.slice));
}

constexpr Lock R = Lock::kRelease;

struct Slotted {
  int slot;
  Record record;
};

// The entries of this file with their table slots, in slot order.
std::vector<Slotted> PickerProducerEntries() {
  return {
      {574, Entry<&FromRecord<hv::Set, &mem::FromSet>, R, "set", "note", "domain", "extra",
                  "refs">::Make("memory_FromSet")},
      {575, Entry<&SequencesWithMember, R, "member", "pos">::Make("memory_SequencesWithMember")},
      {577, Entry<&ChunkAsPicker, R, "chunk">::Make("memory_ChunkAsPicker")},
      {578, Entry<&TerminalCode, R, "note", "domain", "extra", "refs">::Make(
                "memory_TerminalCode")},
      {581, Entry<&Over<&mem::SetMembersOf>, R, "semantic">::Make("memory_SetMembersOf")},
      {582, Entry<&WithCategory, R, "category">::Make("memory_WithCategory")},
      {583, Entry<&Over<&mem::EAVByValue>, R, "value">::Make("memory_EAVByValue")},
      {584, Entry<&Over<&mem::EAVByAttribute>, R, "attribute">::Make("memory_EAVByAttribute")},
      {585, Entry<&Over<&mem::EAVByEntity>, R, "entity">::Make("memory_EAVByEntity")},
      {586, Entry<&KeyValue, R, "key", "value", "note", "domain", "extra", "refs">::Make(
                "memory_KeyValue")},
      {589, Entry<&Over<&mem::ValueFromEAV>, R, "semantic">::Make("memory_ValueFromEAV")},
      {590, Entry<&Combined, R, "pickers">::Make("memory_Combined")},
      {591, Entry<&FromTokens<&mem::FromTokenSet>, R, "tokenNamespace", "tokens", "note",
                  "domain", "extra", "refs">::Make("memory_FromTokenSet")},
      {592, Entry<&Over<&mem::AttributeFromEAV>, R, "semantic">::Make(
                "memory_AttributeFromEAV")},
      {593, Entry<&FromRecord<hv::EAV, &mem::FromEAV>, R, "eav", "note", "domain", "extra",
                  "refs">::Make("memory_FromEAV")},
      {594, Entry<&FromRecord<hv::Vector, &mem::FromVector>, R, "vector", "note", "domain",
                  "extra", "refs">::Make("memory_FromVector")},
      {597, Entry<&Over<&mem::SetsWithMember>, R, "member">::Make("memory_SetsWithMember")},
      {599, Entry<&EAV, R, "entity", "attribute", "value", "note", "domain", "extra",
                  "refs">::Make("memory_EAV")},
      {602, Entry<&ByDomainSeed, R, "domain", "seed">::Make("memory_ByDomainSeed")},
      {603, Entry<&ByReference, R, "domain", "namespace", "token">::Make("memory_ByReference")},
      {605, Entry<&ByDomain, R, "domain">::Make("memory_ByDomain")},
      {607, Entry<&SemanticCode, R, "inner">::Make("memory_SemanticCode")},
      {610, Entry<&EAVBy, R, "domain", "entity", "attribute", "value">::Make("memory_EAVBy")},
      {611, Entry<&CodeAsPicker, R, "code">::Make("memory_CodeAsPicker")},
      {612, Entry<&Association, R, "root", "decorator", "target", "note", "domain", "extra",
                  "refs">::Make("memory_Association")},
      {613, Entry<&FromRecord<hv::Sequence, &mem::FromSequence>, R, "seq", "note", "domain",
                  "extra", "refs">::Make("memory_FromSequence")},
      {616, Entry<&WeightedAssociation, R, "root", "decorator", "target", "weight", "note",
                  "domain", "extra", "refs">::Make("memory_WeightedAssociation")},
      {617, Entry<&FromRecord<hv::Association, &mem::FromAssociation>, R, "assoc", "note",
                  "domain", "extra", "refs">::Make("memory_FromAssociation")},
      {619, Entry<&FromTokens<&mem::FromTokenSequence>, R, "tokenNamespace", "tokens", "note",
                  "domain", "extra", "refs">::Make("memory_FromTokenSequence")},
      {621, Entry<&ByDomainNamespace, R, "domain", "namespace">::Make(
                "memory_ByDomainNamespace")},
      {622, Entry<&SequenceMembers, R, "seq", "start", "limit">::Make(
                "memory_SequenceMembers")},
      {623, Entry<&Vector, R, "origin", "coords", "stepPicker", "note", "domain", "extra",
                  "refs">::Make("memory_Vector")},
      {625, Entry<&Over<&mem::EntityFromEAV>, R, "semantic">::Make("memory_EntityFromEAV")},
      {626, Entry<&Follow, R, "root", "decorator">::Make("memory_Follow")},
      {630, Entry<&CompositeAsPicker, R, "c", "so">::Make("memory_CompositeAsPicker")},
      {632, Entry<&NearNeighborProber, R, "probePicker">::Make("memory_NearNeighborProber")},
      {633, Entry<&All, R>::Make("memory_All")},
  };
}

}  // namespace

std::vector<Record> MemoryFunctionAndPickerEntries() {
  constexpr int kFirst = 565;
  std::vector<Record> functions = MemoryFunctionEntries();
  std::vector<Slotted> pickers = PickerProducerEntries();
  std::vector<Record> all;
  size_t f = 0;
  size_t p = 0;
  for (int slot = kFirst; f < functions.size() || p < pickers.size(); ++slot) {
    if (p < pickers.size() && (pickers[p].slot == slot || f == functions.size())) {
      all.push_back(std::move(pickers[p++].record));
    } else {
      all.push_back(std::move(functions[f++]));
    }
  }
  return all;
}

}  // namespace mirvanta::ext
