// The persistent store: one associative memory kept in a key-value
// database, on disk in a directory or, for the empty path, in memory only.
// The store is at once the memory's Memory and its Substrate. It keeps its
// options inside the database under the label "BOOTSTRAP", so that Connect
// to the same directory restores them, and runs one maintenance task while
// it is open (value-space collection and a flatten every period).
//
// What a caller may rely on:
//  - Create and Connect hand out a complete open store or an error, never
//    both; a failure leaves nothing open.
//  - Every operation but Close and Disconnect may run on many threads at
//    once; each Set, Get and Stats works in a view of its own. Close and
//    Disconnect may overlap them: they wait for the key-value calls running
//    at that moment, end every open view, and from then on every operation
//    that would reach the database (on the store and on views opened
//    before) is refused ("store is closed"); Name, ID, Opt, SO, Substrate,
//    HostMemory and Index keep answering. A second Close does nothing.
//    Close and Disconnect from inside a scan of a view are refused: they
//    would end the scan's transaction under it.
//  - A store that was never opened (the default constructor) answers Name
//    "", ID of "", an empty Opt, an empty SO, null Index and BadgerLayer,
//    and refuses everything else.
//  - A store dropped without Close is closed by its destructor.
//  - CloseEveryStore closes whatever is still open when the process ends;
//    from then on no store opens.
#ifndef MIRVANTA_BADGER_STORE_H_
#define MIRVANTA_BADGER_STORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/hv/sparse_operation.h"
#include "internal/kv/db.h"
#include "internal/memory/substrate.h"
#include "internal/memory/badger/maintenance.h"
#include "mirvanta/api/memory.pb.h"
#include "mirvanta/api/quenlith.pb.h"

namespace mirvanta::badger {

class Memory;
class View;

// Opens (creating when missing) the store at `path` with `opt`, keeps a
// copy of the options (with a maintenance period of 600 seconds when they
// carry none) under the label "BOOTSTRAP", replacing what a store there
// kept, and starts the maintenance task. Fails "nil opt?"
// (FailedPrecondition) without options. A missing context and a
// maintenance period of 0 are refused before anything is opened.
base::Result<std::shared_ptr<Memory>> Create(const std::shared_ptr<base::Context>& ctx,
                                             std::string_view path,
                                             const api::MemoryOpt* opt);

// Opens the existing store at `path` and restores its options. The
// maintenance period comes from `substrate_opt`, or is 600 seconds when it
// is null, never from the kept options. Fails "cannot find label:
// 'BOOTSTRAP'" (NotFound) where no store was created, which is always the
// case for the empty path. A read-only store refuses writes with the
// key-value layer's error and runs no maintenance.
base::Result<std::shared_ptr<Memory>> Connect(const std::shared_ptr<base::Context>& ctx,
                                              std::string_view path, bool read_only,
                                              const api::SubstrateOpt* substrate_opt);

// Not implemented: always the bare status Unimplemented; touches nothing.
base::Error Destroy(const std::shared_ptr<base::Context>& ctx, std::string_view path);

// Closes every store still open, in the order they were opened, as Close
// does (each close waits for the calls running on its database and ends
// its views), and waits for the stores that other threads are closing or
// freeing meanwhile: once it returns, no maintenance task runs and no
// database is open. From then on Create and Connect refuse ("the program
// is ending: no store can be opened"). For the end of the process: the
// stores stay closed.
void CloseEveryStore();

// The handle of a store's key-value database, as an object that can be
// handed out (nothing in the system takes it back).
class Layer final : public base::Object {
 public:
  explicit Layer(std::shared_ptr<kv::DB> db) : db_(std::move(db)) {}
  kv::DB& db() const { return *db_; }

 private:
  std::shared_ptr<kv::DB> db_;
};

// The refusal of work on a closed store.
base::Error ClosedRefusal();

class Memory final : public memory::Memory,
                     public memory::Substrate,
                     public std::enable_shared_from_this<Memory> {
 public:
  // A store that was never opened.
  Memory();
  ~Memory() override;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // memory::Memory
  base::Error Close(const std::shared_ptr<base::Context>& ctx) override;
  base::Result<memory::Chunks> Get(const std::shared_ptr<base::Context>& ctx,
                                   const std::shared_ptr<memory::CodePicker>& picker,
                                   const std::shared_ptr<api::Session>& session) override;
  uint64_t ID() const override;
  std::string Name() const override { return opt_.name(); }
  std::shared_ptr<api::MemoryOpt> Opt() const override;
  base::Result<std::shared_ptr<api::Chunk>> Set(
      const std::shared_ptr<base::Context>& ctx,
      const std::shared_ptr<memory::ChunkProducer>& producer,
      const std::shared_ptr<api::Session>& session) override;
  // Null only for a store not owned by a shared pointer.
  std::shared_ptr<memory::Substrate> Substrate() override { return weak_from_this().lock(); }

  // memory::Substrate
  base::Error Compact(const std::shared_ptr<base::Context>& ctx) override;
  base::Error Disconnect(const std::shared_ptr<base::Context>& ctx) override;
  base::Error DropAll(const std::shared_ptr<base::Context>& ctx) override;
  std::shared_ptr<memory::Memory> HostMemory() override { return weak_from_this().lock(); }
  std::shared_ptr<memory::AssociativeIndex> Index() override { return index_; }
  base::Result<std::shared_ptr<memory::SubstrateMutableView>> NewMutableView(
      const std::shared_ptr<api::Session>& session) override;
  base::Result<std::shared_ptr<memory::SubstrateView>> NewView(
      const std::shared_ptr<api::Session>& session) override;
  hv::SparseOperation SO() override { return so_; }

  // Item and jump memory counts and the encoded size of the item chunks.
  // Failures of the scans are not reported; a store that is not open is
  // refused.
  base::Result<std::shared_ptr<api::MemoryStats>> Stats(const std::shared_ptr<base::Context>& ctx);
  // The store's key-value database (null for a store never opened).
  std::shared_ptr<Layer> BadgerLayer() const { return layer_; }

  // True once Close or Disconnect has stopped the maintenance task; from
  // then on the database is out of reach.
  bool closed() const;

 private:
  friend base::Result<std::shared_ptr<Memory>> Create(const std::shared_ptr<base::Context>&,
                                                      std::string_view, const api::MemoryOpt*);
  friend base::Result<std::shared_ptr<Memory>> Connect(const std::shared_ptr<base::Context>&,
                                                       std::string_view, bool,
                                                       const api::SubstrateOpt*);

  enum class State { kNeverOpened, kOpen, kClosed };

  // Opens the database for `path` (the empty path: in memory).
  base::Error OpenDatabase(std::string_view path, bool read_only);
  // Starts the maintenance task with the store's long-lived context.
  void StartMaintenance(std::shared_ptr<base::Context> ctx, base::Context::CancelFunc cancel,
                        uint32_t period_secs);
  base::Error BuildIndex(const std::shared_ptr<base::Context>& ctx);
  // The database, or the refusal of a store that is not open.
  base::Result<std::shared_ptr<kv::DB>> Live() const;
  base::Result<std::shared_ptr<View>> OpenView(bool update,
                                               const std::shared_ptr<api::Session>& session);
  // Enters the store among the open ones (CloseEveryStore); a refusal once
  // the process ends, after which the caller closes it.
  base::Error Enlist();

  // Set while the store is being opened, before it is handed out; read-only
  // afterwards.
  hv::SparseOperation so_;
  api::MemoryOpt opt_;
  std::shared_ptr<kv::DB> db_;
  std::shared_ptr<Layer> layer_;
  std::shared_ptr<memory::AssociativeIndex> index_;

  // Serialises Close and Disconnect.
  std::mutex close_mu_;
  std::unique_ptr<Maintenance> maintenance_;  // guarded by close_mu_

  // The lifecycle lock: every operation that reaches the database checks
  // the state under it, and Close changes it under it.
  mutable std::mutex life_mu_;
  State state_ = State::kNeverOpened;  // guarded by life_mu_
  // state_ == kClosed, for the views' checks on every call without the lock.
  std::atomic<bool> closed_{false};
};

}  // namespace mirvanta::badger

#endif  // MIRVANTA_BADGER_STORE_H_
