// The package functions of the associative memory that build keys, key
// prefixes and selectors, count and read cells through a view, write one
// item-memory chunk, make associative indexes, keep labels and turn picker
// and producer messages into live pickers and producers.
//
// Every entry releases the interpreter lock. Messages are read under their
// shared lock and written (a label read into `content`) under their
// exclusive lock (message_object.h), so threads sharing a message handle
// never see it half rewritten. A byte sequence that a selector keeps stays
// shared: a later _set through it is seen, a later _append is not.
#include "python/mirvanta/ext/python.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/cell.h"
#include "internal/memory/index_permanent.h"
#include "internal/memory/index_session.h"
#include "internal/memory/keys.h"
#include "internal/memory/labels.h"
#include "internal/memory/picker.h"
#include "internal/memory/picker_proto.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_proto.h"
#include "internal/memory/selectors.h"
#include "internal/memory/storage.h"
#include "internal/memory/substrate.h"
#include "python/mirvanta/ext/cell_fields.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/hv_converters.h"
#include "python/mirvanta/ext/key_guard.h"
#include "python/mirvanta/ext/memory_converters.h"
#include "python/mirvanta/ext/memory_sequences.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/method_table.h"
#include "python/mirvanta/ext/sequence.h"

namespace mirvanta::ext {

namespace {

using base::Result;
namespace mem = memory;

// Keys.

Result<NewObject> AsKey(Result<mem::Key> key) { return NewCopy(std::move(key)); }

// The two texts arrive as strings of the call's own, so building the key without the interpreter
// lock reads no Python memory. A refusal from mem::NewInternalUsageKey travels as a failed Result
// through AsKey, which is why none of the key builders here tests for one.
Result<NewObject> NewInternalUsageKey(std::string layer, std::string label) {
  return AsKey(mem::NewInternalUsageKey(layer, label));
}
// The two numbers differ in width: `domain` has 64 bits, `onIdx` 32.
Result<NewObject> NewSemanticIndexEntryKey(uint64_t domain, uint32_t onIdx) {
  return AsKey(mem::NewSemanticIndexEntryKey(domain, onIdx));
}
Result<NewObject> NewSemanticNodeKey(uint64_t seed) { return AsKey(mem::NewSemanticNodeKey(seed)); }
// All three arguments are uint64_t, so swapping source, edge and destination would still compile.
// The order here, in the call and in the table row has to be kept in step by hand.
Result<NewObject> NewSemanticEdgeKey(uint64_t srcSeed, uint64_t edge, uint64_t dstSeed) {
  return AsKey(mem::NewSemanticEdgeKey(srcSeed, edge, dstSeed));
}
// `ns` appears as "namespace" in the table row, because that word is reserved in C++ and cannot
// name the parameter.
Result<NewObject> NewJumpMemoryKey(uint64_t domain, std::string ns, std::string token,
                                   uint64_t seed) {
  return AsKey(mem::NewJumpMemoryKey(domain, ns, token, seed));
}
// Takes the arguments of NewSemanticEdgeKey in the same order and adds `version` last. All four
// share one type, so the compiler would not notice a mix-up.
Result<NewObject> NewSemanticUpdateKey(uint64_t srcSeed, uint64_t edge, uint64_t dstSeed,
                                       uint64_t version) {
  return AsKey(mem::NewSemanticUpdateKey(srcSeed, edge, dstSeed, version));
}
// Domain comes before seed, as in SeedExists and ChunkIfSeedExits, so a caller can pass the same
// pair in the same order to all three.
Result<NewObject> NewItemMemoryKey(uint64_t domain, uint64_t seed) {
  return AsKey(mem::NewItemMemoryKey(domain, seed));
}

// Key prefixes: new sequences whose length and capacity are their size.

NewObject AsBytes(const mem::Bytes& bytes) { return NewSequence<uint8_t>(bytes.ToSlice()); }
// Chosen by overload for the prefix builders that can fail; those that return plain Bytes take the
// overload above.
Result<NewObject> AsBytes(const Result<mem::Bytes>& bytes) {
  // The error has to leave first, since a failed Result holds no bytes to dereference.
  if (!bytes.ok()) return bytes.error();
  // `*bytes` is a plain Bytes, so this call picks the other overload and does not recurse.
  return AsBytes(*bytes);
}

// Of the three jump-memory prefixes this is the middle scope: domain and namespace.
// JumpMemoryPrefixWithDomain drops the namespace, and JumpMemoryPrefixWithRef adds the token.
Result<NewObject> JumpMemoryPrefixWithDomainNamespace(uint64_t domain, std::string ns) {
  return AsBytes(mem::JumpMemoryPrefixWithDomainNamespace(domain, ns));
}
Result<NewObject> JumpMemoryPrefixWithDomain(uint64_t domain) {
  return AsBytes(mem::JumpMemoryPrefixWithDomain(domain));
}
// Returns NewObject and not a Result because mem::PrefixWithOneSlot has no failure to report; the
// builders with two and three slots do the same. The two leading values are single bytes, the slot
// a full 64-bit number.
NewObject PrefixWithOneSlot(uint8_t prefix0, uint8_t prefix1, uint64_t slot0) {
  return AsBytes(mem::PrefixWithOneSlot(prefix0, prefix1, slot0));
}
Result<NewObject> ItemMemoryPrefixWithDomain(uint64_t domain) {
  return AsBytes(mem::ItemMemoryPrefixWithDomain(domain));
}
NewObject PrefixWithTwoSlots(uint8_t prefix0, uint8_t prefix1, uint64_t slot0, uint64_t slot1) {
  return AsBytes(mem::PrefixWithTwoSlots(prefix0, prefix1, slot0, slot1));
}
// Takes the arguments of NewJumpMemoryKey without the closing seed, in the same order.
Result<NewObject> JumpMemoryPrefixWithRef(uint64_t domain, std::string ns, std::string token) {
  return AsBytes(mem::JumpMemoryPrefixWithRef(domain, ns, token));
}
// The slots are of one type and are handed on by position: slot0, slot1, slot2. Exchanging two of
// them would compile and ask for a different prefix.
NewObject PrefixWithThreeSlots(uint8_t prefix0, uint8_t prefix1, uint64_t slot0, uint64_t slot1,
                               uint64_t slot2) {
  return AsBytes(mem::PrefixWithThreeSlots(prefix0, prefix1, slot0, slot1, slot2));
}

// Selectors. An absent sequence gives no selector (-1); a present empty one
// the empty prefix (every key) or the empty key (no cell).

NewObject Prefix(ByteArg prefix) { return MakeNewObject(mem::Prefix(std::move(prefix.bytes))); }
// The bytes are moved out of the argument, so the selector takes over a view of the caller's block
// and no copy is made here.
NewObject SingleCell(ByteArg raw) { return MakeNewObject(mem::SingleCell(std::move(raw.bytes))); }
// KeyCopyArg has already copied the key under its guard, so a later memory_Key_Unmarshal into the
// caller's key does not change this selector. A key that is not there is an error here, unlike an
// absent sequence given to Prefix or SingleCell.
Result<NewObject> SingleKey(KeyCopyArg key) { return MakeNewObject(mem::SingleKey(*key)); }
NewObject WithLatestVersion() { return MakeNewObject(mem::WithLatestVersion()); }

// Counts, cell tests and item reads.

Result<uint32_t> Count(Ctx ctx, Live<mem::SubstrateView> view, Live<mem::RowColumnSelector> rc,
                       Maybe<mem::VersionSelector> vc) {
  // `vc` alone may be left out: its pointer is then null and mem::Count decides what that means.
  // `view` and `rc` are dereferenced directly.
  return mem::Count(ctx.context, *view, *rc, vc.object.get());
}
// There is no version selector to pass, since the choice of version is part of the operation;
// otherwise the arguments are those of Count.
Result<uint32_t> CountLatest(Ctx ctx, Live<mem::SubstrateView> view,
                             Live<mem::RowColumnSelector> rc) {
  return mem::CountLatest(ctx.context, *view, *rc);
}

bool IsEmptyCell(Live<mem::Cell> c) {
  // The cell is read in place, not copied, and this entry runs without the interpreter lock. The
  // guard lives until the return value has been computed, so it covers the whole test.
  std::lock_guard lock(CellFieldLock());
  return mem::IsEmptyCell(*c);
}

// The view cannot tell: false.
bool SeedExists(Ctx ctx, Live<mem::SubstrateView> view, uint64_t domain, uint64_t seed) {
  auto exists = mem::SeedExists(ctx.context, *view, domain, seed);
  // The test of ok() must come first, because a failed Result has no value to read. An error and a
  // stored "no" both give false, so a caller cannot tell them apart from this answer.
  return exists.ok() && *exists;
}

// No item: -1 and no exception.
Result<NewObject> ChunkIfSeedExits(Ctx ctx, Live<mem::SubstrateView> view, uint64_t domain,
                                   uint64_t seed) {
  // Unlike SeedExists, nothing is folded together here: the outcome goes to MakeNewObject as it
  // came.
  return MakeNewObject(mem::ChunkIfSeedExits(ctx.context, *view, domain, seed));
}

// The code crosses as the picker reported it, held by value.
Result<NewObject> FirstResult(Ctx ctx, Live<mem::SubstrateView> view,
                              Maybe<mem::CodePicker> picker) {
  // An absent picker is not refused here; the empty reference goes on to mem::FirstResult.
  return NewValue(mem::FirstResult(ctx.context, *view, picker.object));
}

// The extra message is copied under its lock before the write.
Result<NewObject> WriteItemMemory(Ctx ctx, Live<mem::SubstrateMutableView> view, int32_t category,
                                  Live<hv::SparseSegmented> elemental,
                                  Maybe<hv::HyperBinary> semantic, uint64_t expiration,
                                  std::string note, std::string domain,
                                  Maybe<google::protobuf::Any> extra) {
  // Stays null when no extra message was given, and is passed on as null.
  std::shared_ptr<const google::protobuf::Any> kept;
  if (extra) {
    // The lock ends with this block, before the write starts, so a slow store does not hold up
    // threads that want to change the message.
    std::shared_lock lock(MessageLock(extra.object.get()));
    // The write sees the message as it was at this point, whatever the caller does to it
    // afterwards.
    kept = std::make_shared<google::protobuf::Any>(*extra);
  }
  // `elemental` goes by reference and must be there, while `semantic` goes as a pointer that is
  // null when absent.
  return MakeNewObject(mem::WriteItemMemory(ctx.context, *view, category, *elemental,
                                            semantic.object.get(), expiration, note, domain,
                                            kept));
}

// Indexes: each keeps a copy of the options, taken under their lock.

using IndexMaker = Result<std::shared_ptr<mem::AssociativeIndex>> (*)(
    const std::shared_ptr<base::Context>&, const api::IndexOpt*);

// The maker is a template argument, so each of the three index kinds in the table gets a function
// of its own whose address Entry can take. A further maker fits if it has exactly the IndexMaker
// signature.
template <IndexMaker Make>
Result<NewObject> NewIndex(Ctx ctx, Maybe<api::IndexOpt> opt) {
  // Without options there is no message whose lock could be taken, so this case leaves before
  // MessageLock is asked for one.
  if (!opt) return MakeNewObject(Make(ctx.context, nullptr));
  // The copy of the options is made inside Make, so the lock has to span that call and not just
  // the reading of the pointer.
  std::shared_lock lock(MessageLock(opt.object.get()));
  return MakeNewObject(Make(ctx.context, opt.object.get()));
}

// Labels.

base::Error WriteLabel(Ctx ctx, Live<mem::Memory> m, std::string label, uint64_t version,
                       Live<google::protobuf::Message> content) {
  // A shared lock is enough, as the message is only read: two calls may write the same content at
  // once. It is held until the write returns, so a thread that wants to change the message waits
  // that long; WriteItemMemory avoids this with a copy.
  std::shared_lock lock(MessageLock(content.object.get()));
  return mem::WriteLabel(ctx.context, *m, label, version, *content);
}

base::Error ReadLabel(Ctx ctx, Live<mem::Memory> m, std::string label, uint64_t labelVersion,
                      Live<google::protobuf::Message> content) {
  // Exclusive, because the label is written into the caller's own message. Readers of that message
  // wait until mem::ReadLabel returns, which includes the time spent in the store.
  std::unique_lock lock(MessageLock(content.object.get()));
  // The returned error tells whether the read worked; the label itself comes back through
  // `content`.
  return mem::ReadLabel(ctx.context, *m, label, labelVersion, content.object.get());
}

// Schema conversion: the message is read under its lock, since Python may
// hold and change the very message being converted.

Result<NewObject> ToNativeChunkProducer(Ctx ctx, Maybe<api::ChunkProducerProto> producer,
                                        Seq<ChunkReferenceRef> refs) {
  // `refs` is passed on in this case as well, so chunk references given without a producer message
  // are not dropped.
  if (!producer) return MakeNewObject(mem::ToNativeChunkProducer(ctx.context, nullptr, refs.slice));
  std::shared_lock lock(MessageLock(producer.object.get()));
  // The return value is built before the lock is released, so the whole conversion runs under it.
  return MakeNewObject(mem::ToNativeChunkProducer(ctx.context, producer.object.get(), refs.slice));
}

Result<NewObject> ToNativeCodePicker(Ctx ctx, Maybe<api::CodePickerProto> cp) {
  // An absent message is passed on as null, and the conversion decides what picker, if any, that
  // gives.
  if (!cp) return MakeNewObject(mem::ToNativeCodePicker(ctx.context, nullptr));
  std::shared_lock lock(MessageLock(cp.object.get()));
  return MakeNewObject(mem::ToNativeCodePicker(ctx.context, cp.object.get()));
}

// Used by all rows below. A body listed with it must not touch Python objects unless it takes the
// interpreter lock back first, as WithInterpreterLock does.
constexpr Lock R = Lock::kRelease;

}  // namespace

// Each row ties a function to its exported name. The quoted argument names follow the C++
// parameters by position, so a change to a parameter list must be repeated in its row. NewIndex
// appears three times, once for each maker, and WithLatestVersion has no names because it takes no
// arguments.
std::vector<Record> MemoryFunctionEntries() {
  return {
      Entry<&NewInternalUsageKey, R, "layer", "label">::Make("memory_NewInternalUsageKey"),
      Entry<&NewSemanticIndexEntryKey, R, "domain", "onIdx">::Make(
          "memory_NewSemanticIndexEntryKey"),
      Entry<&NewSemanticNodeKey, R, "seed">::Make("memory_NewSemanticNodeKey"),
      Entry<&NewSemanticEdgeKey, R, "srcSeed", "edge", "dstSeed">::Make(
          "memory_NewSemanticEdgeKey"),
      Entry<&NewJumpMemoryKey, R, "domain", "namespace", "token", "seed">::Make(
          "memory_NewJumpMemoryKey"),
      Entry<&NewSemanticUpdateKey, R, "srcSeed", "edge", "dstSeed", "version">::Make(
          "memory_NewSemanticUpdateKey"),
      Entry<&NewItemMemoryKey, R, "domain", "seed">::Make("memory_NewItemMemoryKey"),
      Entry<&Prefix, R, "prefix">::Make("memory_Prefix"),
      Entry<&Count, R, "ctx", "view", "rc", "vc">::Make("memory_Count"),
      Entry<&SingleKey, R, "key">::Make("memory_SingleKey"),
      Entry<&CountLatest, R, "ctx", "view", "rc">::Make("memory_CountLatest"),
      Entry<&JumpMemoryPrefixWithDomainNamespace, R, "domain", "namespace">::Make(
          "memory_JumpMemoryPrefixWithDomainNamespace"),
      Entry<&NewIndex<&mem::NewSessionIndex>, R, "ctx", "opt">::Make("memory_NewSessionIndex"),
      Entry<&SingleCell, R, "raw">::Make("memory_SingleCell"),
      Entry<&JumpMemoryPrefixWithDomain, R, "domain">::Make("memory_JumpMemoryPrefixWithDomain"),
      Entry<&PrefixWithOneSlot, R, "prefix0", "prefix1", "slot0">::Make(
          "memory_PrefixWithOneSlot"),
      Entry<&WriteItemMemory, R, "ctx", "view", "category", "elemental", "semantic", "expiration",
            "note", "domain", "extra">::Make("memory_WriteItemMemory"),
      Entry<&ItemMemoryPrefixWithDomain, R, "domain">::Make("memory_ItemMemoryPrefixWithDomain"),
      Entry<&IsEmptyCell, R, "c">::Make("memory_IsEmptyCell"),
      Entry<&PrefixWithTwoSlots, R, "prefix0", "prefix1", "slot0", "slot1">::Make(
          "memory_PrefixWithTwoSlots"),
      Entry<&NewIndex<&mem::NewAssociativeIndex>, R, "ctx", "opt">::Make(
          "memory_NewAssociativeIndex"),
      Entry<&ToNativeChunkProducer, R, "ctx", "producer", "refs">::Make(
          "memory_ToNativeChunkProducer"),
      Entry<&WriteLabel, R, "ctx", "m", "label", "version", "content">::Make("memory_WriteLabel"),
      Entry<&JumpMemoryPrefixWithRef, R, "domain", "namespace", "token">::Make(
          "memory_JumpMemoryPrefixWithRef"),
      Entry<&ToNativeCodePicker, R, "ctx", "cp">::Make("memory_ToNativeCodePicker"),
      Entry<&ChunkIfSeedExits, R, "ctx", "view", "domain", "seed">::Make(
          "memory_ChunkIfSeedExits"),
      Entry<&PrefixWithThreeSlots, R, "prefix0", "prefix1", "slot0", "slot1", "slot2">::Make(
          "memory_PrefixWithThreeSlots"),
      Entry<&WithLatestVersion, R>::Make("memory_WithLatestVersion"),
      Entry<&NewIndex<&mem::NewPermanentIndex>, R, "ctx", "opt">::Make(
          "memory_NewPermanentIndex"),
      Entry<&ReadLabel, R, "ctx", "m", "label", "labelVersion", "content">::Make(
          "memory_ReadLabel"),
      Entry<&SeedExists, R, "ctx", "view", "domain", "seed">::Make("memory_SeedExists"),
      Entry<&FirstResult, R, "ctx", "view", "picker">::Make("memory_FirstResult"),
  };
}

}  // namespace mirvanta::ext
