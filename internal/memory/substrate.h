// The storage contract: a Memory owns a Substrate, the substrate opens
// views, and a view answers point reads, existence tests and scans. The
// memory never talks to a key-value engine in any other way; the persistent
// store implements these interfaces (the store is both its Memory and its
// Substrate, a view both SubstrateView and SubstrateMutableView).
//
// Operations are listed in the order of the interfaces' slots. Memories and
// substrates are shared between threads; a view, with everything scanned
// through it, is used by one thread at a time.
#ifndef MIRVANTA_MEMORY_SUBSTRATE_H_
#define MIRVANTA_MEMORY_SUBSTRATE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/hv/sparse_operation.h"
#include "internal/memory/bytes.h"
#include "internal/memory/cell.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/memory.pb.h"
#include "mirvanta/api/quenlith.pb.h"

namespace mirvanta::memory {

class AssociativeIndex;
class CellConsumer;
class ChunkProducer;
class CodePicker;
class RowColumnSelector;
class Substrate;
class SubstrateView;
class SubstrateMutableView;
class VersionSelector;

using Chunks = std::vector<std::shared_ptr<api::Chunk>>;

// An associative memory.
class Memory : public virtual base::Object {
 public:
  // Stops the memory's background work and closes its substrate.
  virtual base::Error Close(const std::shared_ptr<base::Context>& ctx) = 0;
  // Runs `picker` over a new read view and returns the chunks it reports,
  // paged by the session's start and limit (the session may be null).
  virtual base::Result<Chunks> Get(const std::shared_ptr<base::Context>& ctx,
                                   const std::shared_ptr<CodePicker>& picker,
                                   const std::shared_ptr<api::Session>& session) = 0;
  // The XXH64 of the memory's name.
  virtual uint64_t ID() const = 0;
  virtual std::string Name() const = 0;
  // A copy of the memory's options.
  virtual std::shared_ptr<api::MemoryOpt> Opt() const = 0;
  // Runs `producer` over a new mutable view, commits it when the producer
  // succeeds, discards it in every case and returns the stored chunk.
  virtual base::Result<std::shared_ptr<api::Chunk>> Set(
      const std::shared_ptr<base::Context>& ctx, const std::shared_ptr<ChunkProducer>& producer,
      const std::shared_ptr<api::Session>& session) = 0;
  virtual std::shared_ptr<memory::Substrate> Substrate() = 0;
};

// The storage under a memory.
class Substrate : public virtual base::Object {
 public:
  // Flattens the storage.
  virtual base::Error Compact(const std::shared_ptr<base::Context>& ctx) = 0;
  // Flushes and closes the storage.
  virtual base::Error Disconnect(const std::shared_ptr<base::Context>& ctx) = 0;
  // Deletes every cell.
  virtual base::Error DropAll(const std::shared_ptr<base::Context>& ctx) = 0;
  // The memory that owns this substrate.
  virtual std::shared_ptr<Memory> HostMemory() = 0;
  // The memory's associative index, or null (producers then skip indexing).
  virtual std::shared_ptr<AssociativeIndex> Index() = 0;
  // A new read-write view holding `session` (which may be null); refused
  // by a substrate that is not open.
  virtual base::Result<std::shared_ptr<SubstrateMutableView>> NewMutableView(
      const std::shared_ptr<api::Session>& session) = 0;
  // A new read view over a snapshot taken now.
  virtual base::Result<std::shared_ptr<SubstrateView>> NewView(
      const std::shared_ptr<api::Session>& session) = 0;
  // The memory's random source bound to its model; copies share its
  // generator, so a draw through any copy advances the one stream.
  virtual hv::SparseOperation SO() = 0;
};

// A read view.
class SubstrateView : public virtual base::Object {
 public:
  // Ends the view. Every view is discarded exactly once by whoever opened
  // it, also after a commit; a second call does nothing.
  virtual void Discard() = 0;
  // The newest version of `key`; the empty cell and no error when there is
  // none, or it is a deletion or has expired. The cell's key is the caller's
  // key; its value is a copy the caller owns.
  virtual base::Result<Cell> Get(const std::shared_ptr<base::Context>& ctx, const Bytes& key) = 0;
  // The substrate that opened the view.
  virtual std::shared_ptr<Substrate> Host() = 0;
  // True when the key's newest version exists and is neither a deletion nor
  // expired; a failure of the substrate counts as false. Misuse (a view that
  // was discarded or whose store is closed) is a refusal, not false.
  virtual base::Result<bool> KeyExists(const std::shared_ptr<base::Context>& ctx,
                                       const Bytes& key) = 0;
  // Delivers the selected cells to `cs` by the scan protocol (see ScanRun);
  // `vs` null means the latest version of each key only.
  virtual base::Error Scan(const std::shared_ptr<base::Context>& ctx,
                           const RowColumnSelector& rcs, VersionSelector* vs,
                           CellConsumer& cs) = 0;
  // Delivers the latest cells under each of `prefixes` in turn to `cs`, as
  // a Scan with a PrefixSelector of each would, calling `begin(i)` (when
  // given) before the cells of prefixes[i]; a failure of either ends the
  // scan and is its result. The prefixes ascend, none under the one before
  // it. A substrate may walk them all at once; this one scans each in turn.
  virtual base::Error ScanPrefixes(const std::shared_ptr<base::Context>& ctx,
                                   std::span<const Bytes> prefixes,
                                   const std::function<base::Error(size_t)>& begin,
                                   CellConsumer& cs);
  // The session given when the view was opened, or null.
  virtual std::shared_ptr<api::Session> Session() = 0;
};

// A read-write view: reads see the view's own uncommitted writes.
class SubstrateMutableView : public SubstrateView {
 public:
  // Makes all writes of the view durable at once; `ts` is not used. Fails
  // when another view committed, after this one was opened, a write to a
  // key this view read (point reads and every key a scan visited count);
  // the writes are then lost.
  virtual base::Error Commit(uint64_t ts) = 0;
  // Marks the key deleted at commit.
  virtual base::Error Delete(const std::shared_ptr<base::Context>& ctx, const Bytes& key) = 0;
  // Writes key, value, expiration and meta of `c` at commit (its version is
  // ignored). With `discard_earlier_versions` the substrate may drop older
  // versions of the key once the new one is committed; every writer of the
  // memory passes true. The substrate keeps its own copy of the bytes.
  virtual base::Error Set(const std::shared_ptr<base::Context>& ctx, const Cell& c,
                          bool discard_earlier_versions) = 0;
};

// One live entry as a substrate offers it to the scan protocol. The bytes
// belong to the substrate and are valid for the one Offer call.
struct ScanEntry {
  std::string_view key;
  std::string_view value;  // looked at only when the consumer needs values
  uint64_t version = 0;
  uint64_t expiration = 0;
  uint8_t meta = 0;
};

// The scan protocol, which every reader of the memory relies on. A
// substrate walks, in ascending unsigned byte order, the keys that begin
// with rcs.Prefix(), starting at the first key not below rcs.Start() and
// ending at the first key that does not begin with the prefix; without a
// version selector it offers each key's newest version (a key whose newest
// version is a deletion or expired is passed over whole), with one every
// live version, newest first. It offers each live entry to Offer, stops
// when Offer sets *stop or fails, and then, unless Offer failed, returns
// Finish(). A failure of its own walk it returns as it is.
//
// Offer, per entry: a selector answer of "not in range" ends the scan when
// the selected run has begun and the selector is continuous, else passes
// the entry over; with a version selector, a new key first ends the
// previous one with Reset(previous key, its newest live version) and then
// Selected decides; a delivered cell goes to Consume, with its value when
// the consumer needs values. A failure of Reset or Consume ends the scan and
// is the scan's result, unchanged. Finish calls Reset once more for the last
// key, so Reset is called once per key that had an in-range cell, after its
// last visited version.
class ScanRun {
 public:
  ScanRun(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
          const RowColumnSelector& rcs, VersionSelector* vs, CellConsumer& cs);

  // Whether the entries must carry their values (the consumer's answer).
  bool ValueNeeded() const { return value_needed_; }

  base::Error Offer(const ScanEntry& entry, bool* stop);
  base::Error Finish();

 private:
  // The scan's own arguments, which outlive the run (it lives within the
  // scan's call): a share of the context would make every scan of every
  // thread write the context's count.
  const std::shared_ptr<base::Context>& ctx_;
  SubstrateView& view_;
  const RowColumnSelector& rcs_;
  VersionSelector* vs_;
  CellConsumer& cs_;
  bool value_needed_;
  bool in_range_ = false;
  bool has_current_ = false;
  std::string current_key_;
  uint64_t current_version_ = 0;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_SUBSTRATE_H_
