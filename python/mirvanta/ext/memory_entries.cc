// The entries of the memory's interfaces: one per operation, over any
// object that offers the interface (a store is Memory and Substrate, a view
// both view kinds). Interface results are the operation's own objects under
// a new handle; records come back as fresh copies.
#include "python/mirvanta/ext/python.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/memory_calls.h"
#include "python/mirvanta/ext/memory_converters.h"
#include "python/mirvanta/ext/memory_sequences.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

namespace {

using base::Result;
using memory::AssociativeIndex;
using memory::CellConsumer;
using memory::ChunkProducer;
using memory::CodePicker;
using memory::IndexEntry;
using memory::RowColumnSelector;
using memory::Substrate;
using memory::SubstrateMutableView;
using memory::SubstrateView;
using memory::VersionSelector;

// The options the index keeps, not a copy: a decode into them from Python
// takes the message's lock, as every reader through an entry does.
NewObject AssociativeIndex_IndexOpt(Receiver<AssociativeIndex> self) {
  // The cast drops const but shares ownership, so the new handle and the index point at one
  // message. A change made through the handle is therefore a change to the index's options, and
  // the message stays alive while the handle does, even if the index goes first.
  return MakeNewObject(std::const_pointer_cast<api::IndexOpt>(self->IndexOpt()));
}

// Any object that offers the mutable interface is accepted as `view`, which includes a read-only
// view. Such a view passes the argument check, and it is the store that refuses its writes.
Result<NewObject> ChunkProducer_Produce(Receiver<ChunkProducer> self, Ctx ctx,
                                        Live<SubstrateMutableView> view) {
  // A context handle that is not live has become the background context by now, so the producer
  // still gets a context to work with.
  return MakeNewObject(self->Produce(ctx.context, *view));
}

// `record` is a plain byte sequence, not a ByteArg, because AddTo takes and returns a slice.
NewObject IndexEntry_AddTo(Receiver<IndexEntry> self, Seq<uint8_t> record) {
  // The slice is moved in and the one AddTo returns gets a new handle. Whether the two share a
  // block is up to AddTo, so a caller should go on with the returned sequence and not expect
  // `record` to have grown.
  return NewSequence<uint8_t>(self->AddTo(std::move(record.slice)));
}

// `key` may be absent: it then reads as no bytes, so the selector is asked about an empty key and
// the call is not refused.
bool RowColumnSelector_InRange(Receiver<RowColumnSelector> self, Ctx ctx, ByteArg key,
                               uint8_t meta) {
  // Read lends the bytes to the lambda as a string_view and hands back its answer. The view is no
  // copy, so a selector that wants to keep the key has to copy it before InRange returns.
  return key.bytes.Read([&](std::string_view k) { return self->InRange(ctx.context, k, meta); });
}

// The consumer gets its own copy of the cell.
base::Error CellConsumer_Consume(Receiver<CellConsumer> self, Ctx ctx, Live<SubstrateView> view,
                                 CellCopy cell) {
  // CellCopy filled this record under the interpreter lock before the body began, so setting a
  // field of the caller's cell no longer affects it. The copy is shallow: its key and value bytes
  // are still those of the caller's cell. The record itself ends with this call, so a consumer
  // that wants it later must copy it.
  return self->Consume(ctx.context, *view, cell.cell);
}

// Reads its key as RowColumnSelector_InRange does, with an absent one taken as no bytes, but
// reports an error where that one gives a plain yes or no.
base::Error VersionSelector_Reset(Receiver<VersionSelector> self, Ctx ctx, ByteArg key,
                                  uint64_t version) {
  // The lambda's error is what Read returns, so a refused Reset reaches the caller. Capturing by
  // reference is enough because the lambda runs before this statement ends.
  return key.bytes.Read(
      [&](std::string_view k) { return self->Reset(ctx.context, k, version); });
}

// Given to the Entry rows below; the Method rows name no lock. CellCopy must take the interpreter
// lock again to copy a cell because these entries run without it.
constexpr Lock R = Lock::kRelease;

using IIndex = Receiver<AssociativeIndex>;
using IProducer = Receiver<ChunkProducer>;
using IEntry = Receiver<IndexEntry>;
using IMemory = Receiver<memory::Memory>;
using ISelector = Receiver<RowColumnSelector>;
using IMutable = Receiver<SubstrateMutableView>;
using IView = Receiver<SubstrateView>;
using ISubstrate = Receiver<Substrate>;
using IVersions = Receiver<VersionSelector>;

}  // namespace

// Method rows call the interface's member function directly and convert its arguments and result
// through MethodParam and MethodResult. Entry rows name a function written by hand or one from
// memory_calls, for calls that need another step. An Entry row lists "_handle" first, since the
// receiver is an ordinary parameter there; a Method row leaves it out and names just the remaining
// arguments.
std::vector<Record> MemoryInterfaceEntries() {
  // The two view kinds have rows of their own, so Discard and Scan are instantiated once for each,
  // while Set, Commit and Delete exist for the mutable kind alone. The Discard rows name
  // "inBackground" although the function takes just the receiver: it returns a Deferred, and that
  // argument settles whether the work runs at once or on its own task. In the rows of Memory Get
  // and Set, a picker, producer or session that is not live arrives as null.
  return {
      Method<IIndex, &AssociativeIndex::Impress, "ctx", "slot", "domain", "target", "debug">::Make(
          "memory_AssociativeIndex_Impress"),
      Method<IIndex, &AssociativeIndex::IndexEntryPrototype>::Make(
          "memory_AssociativeIndex_IndexEntryPrototype"),
      Entry<&AssociativeIndex_IndexOpt, R, "_handle">::Make("memory_AssociativeIndex_IndexOpt"),

      Entry<&ChunkProducer_Produce, R, "_handle", "ctx", "view">::Make(
          "memory_ChunkProducer_Produce"),
      Method<IProducer, &ChunkProducer::ProtoLoad>::Make("memory_ChunkProducer_ProtoLoad"),

      Entry<&IndexEntry_AddTo, R, "_handle", "record">::Make("memory_IndexEntry_AddTo"),
      Method<IEntry, &IndexEntry::Debug>::Make("memory_IndexEntry_Debug"),
      Method<IEntry, &IndexEntry::Hint>::Make("memory_IndexEntry_Hint"),
      Method<IEntry, &IndexEntry::Prototype>::Make("memory_IndexEntry_Prototype"),

      Method<IMemory, &memory::Memory::Close, "ctx">::Make("memory_Memory_Close"),
      Method<IMemory, &memory::Memory::Get, "ctx", "picker", "session">::Make("memory_Memory_Get"),
      Method<IMemory, &memory::Memory::ID>::Make("memory_Memory_ID"),
      Method<IMemory, &memory::Memory::Name>::Make("memory_Memory_Name"),
      Method<IMemory, &memory::Memory::Opt>::Make("memory_Memory_Opt"),
      Method<IMemory, &memory::Memory::Set, "ctx", "producer", "session">::Make("memory_Memory_Set"),
      Method<IMemory, &memory::Memory::Substrate>::Make("memory_Memory_Substrate"),

      Method<ISelector, &RowColumnSelector::Continuous>::Make(
          "memory_RowColumnSelector_Continuous"),
      Entry<&RowColumnSelector_InRange, R, "_handle", "ctx", "key", "meta">::Make(
          "memory_RowColumnSelector_InRange"),
      Method<ISelector, &RowColumnSelector::Prefix>::Make("memory_RowColumnSelector_Prefix"),
      Method<ISelector, &RowColumnSelector::Start>::Make("memory_RowColumnSelector_Start"),

      Method<IMutable, &SubstrateMutableView::Commit, "ts">::Make(
          "memory_SubstrateMutableView_Commit"),
      Method<IMutable, &SubstrateMutableView::Delete, "ctx", "key">::Make(
          "memory_SubstrateMutableView_Delete"),
      Entry<&memory_calls::Discard<IMutable>, R, "_handle", "inBackground">::Make(
          "memory_SubstrateMutableView_Discard"),
      Method<IMutable, &SubstrateMutableView::Get, "ctx", "key">::Make(
          "memory_SubstrateMutableView_Get"),
      Method<IMutable, &SubstrateMutableView::Host>::Make("memory_SubstrateMutableView_Host"),
      Method<IMutable, &SubstrateMutableView::KeyExists, "ctx", "key">::Make(
          "memory_SubstrateMutableView_KeyExists"),
      Entry<&memory_calls::Scan<IMutable>, R, "_handle", "ctx", "rcs", "vs", "cs">::Make(
          "memory_SubstrateMutableView_Scan"),
      Method<IMutable, &SubstrateMutableView::Session>::Make(
          "memory_SubstrateMutableView_Session"),
      Entry<&memory_calls::Set<IMutable>, R, "_handle", "ctx", "c", "discardEarlierVersions">::Make(
          "memory_SubstrateMutableView_Set"),

      Entry<&memory_calls::Discard<IView>, R, "_handle", "inBackground">::Make(
          "memory_SubstrateView_Discard"),
      Method<IView, &SubstrateView::Get, "ctx", "key">::Make("memory_SubstrateView_Get"),
      Method<IView, &SubstrateView::Host>::Make("memory_SubstrateView_Host"),
      Method<IView, &SubstrateView::KeyExists, "ctx", "key">::Make(
          "memory_SubstrateView_KeyExists"),
      Entry<&memory_calls::Scan<IView>, R, "_handle", "ctx", "rcs", "vs", "cs">::Make(
          "memory_SubstrateView_Scan"),
      Method<IView, &SubstrateView::Session>::Make("memory_SubstrateView_Session"),

      Entry<&CellConsumer_Consume, R, "_handle", "ctx", "view", "cell">::Make(
          "memory_CellConsumer_Consume"),
      Method<Receiver<CellConsumer>, &CellConsumer::ValueNeeded>::Make(
          "memory_CellConsumer_ValueNeeded"),
      Method<Receiver<CodePicker>, &CodePicker::ProtoLoad>::Make("memory_CodePicker_ProtoLoad"),

      Method<ISubstrate, &Substrate::Compact, "ctx">::Make("memory_Substrate_Compact"),
      Method<ISubstrate, &Substrate::Disconnect, "ctx">::Make("memory_Substrate_Disconnect"),
      Method<ISubstrate, &Substrate::DropAll, "ctx">::Make("memory_Substrate_DropAll"),
      Method<ISubstrate, &Substrate::HostMemory>::Make("memory_Substrate_HostMemory"),
      Method<ISubstrate, &Substrate::Index>::Make("memory_Substrate_Index"),
      Method<ISubstrate, &Substrate::NewMutableView, "session">::Make(
          "memory_Substrate_NewMutableView"),
      Method<ISubstrate, &Substrate::NewView, "session">::Make("memory_Substrate_NewView"),
      Method<ISubstrate, &Substrate::SO>::Make("memory_Substrate_SO"),

      Method<IVersions, &VersionSelector::Continuous>::Make("memory_VersionSelector_Continuous"),
      Entry<&VersionSelector_Reset, R, "_handle", "ctx", "key", "version">::Make(
          "memory_VersionSelector_Reset"),
      Method<IVersions, &VersionSelector::Selected, "version">::Make(
          "memory_VersionSelector_Selected"),
  };
}

}  // namespace mirvanta::ext
