#include "internal/memory/badger/store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

#include "internal/hv/domain.h"
#include "internal/hv/xxhash.h"
#include "internal/kv/errors.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/badger/view.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/labels.h"
#include "internal/memory/pick_range.h"
#include "internal/memory/selectors.h"
#include "internal/memory/storage.h"

namespace mirvanta::badger {

namespace {

constexpr std::string_view kBootstrapLabel = "BOOTSTRAP";
constexpr uint64_t kBootstrapVersion = 1;
constexpr uint32_t kDefaultGcIntervalSecs = 600;

api::IndexOpt DefaultIndexOpt() {
  api::IndexOpt opt;
  opt.set_hint("session");
  opt.set_noise_multiplier_over_nominal(16);
  opt.set_slot_count(0);
  return opt;
}

base::Error NoContext() {
  return base::Error::Refuse(base::Misuse::Missing, "a store needs a context");
}

base::Error ZeroPeriod() {
  return base::Error::Refuse(base::Misuse::BadValue,
                             "the maintenance period must be at least 1 second");
}

base::Error NeverOpened() {
  return base::Error::Refuse(base::Misuse::Missing, "store was never opened");
}

// The maintenance task's way to the database.
class DatabaseMaintenance final : public MaintenanceTarget {
 public:
  explicit DatabaseMaintenance(std::shared_ptr<kv::DB> db) : db_(std::move(db)) {}
  base::Error RunValueGC(double discard_ratio) override { return db_->RunValueGC(discard_ratio); }
  base::Error Flatten(int workers) override { return db_->Flatten(workers); }

 private:
  std::shared_ptr<kv::DB> db_;
};

base::Error Ending() {
  return base::Error::Refuse(base::Misuse::BadValue,
                             "the program is ending: no store can be opened");
}

// The stores open in the process, in the order they were opened. A store
// leaves the list once its database is closed; CloseEveryStore waits for
// that. A child made by fork() finds its parent's stores listed, whose
// tasks and database threads it does not have: those are left alone.
class OpenStores {
 public:
  // False once the process ends.
  bool Add(Memory* store, std::weak_ptr<Memory> share) {
    std::lock_guard lock(mu_);
    if (ending_) return false;
    open_.push_back({store, std::move(share), getpid()});
    return true;
  }
  void Remove(const Memory* store) {
    std::lock_guard lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->store == store) {
        open_.erase(it);
        gone_.notify_all();
        return;
      }
    }
  }
  bool ending() {
    std::lock_guard lock(mu_);
    return ending_;
  }
  // Marks the end, then gives a share of every store still open that is
  // not being freed.
  std::vector<std::shared_ptr<Memory>> End() {
    std::lock_guard lock(mu_);
    ending_ = true;
    std::vector<std::shared_ptr<Memory>> live;
    for (const Open& open : open_) {
      if (open.by != getpid()) continue;
      if (auto store = open.share.lock()) live.push_back(std::move(store));
    }
    return live;
  }
  // Waits until every store of this process has left: those whose last
  // share went on another thread close in their destructors.
  void AwaitNoneOpen() {
    std::unique_lock lock(mu_);
    const pid_t self = getpid();
    gone_.wait(lock, [this, self] {
      for (const Open& open : open_) {
        if (open.by == self) return false;
      }
      return true;
    });
  }

 private:
  struct Open {
    Memory* store;
    std::weak_ptr<Memory> share;
    pid_t by;  // the process that opened it
  };
  std::mutex mu_;
  std::condition_variable gone_;
  std::vector<Open> open_;  // guarded by mu_
  bool ending_ = false;     // guarded by mu_
};

// Never destroyed: stores are closed at the end of the process by
// CloseEveryStore, and threads may still reach the list after it.
OpenStores& Registry() {
  static auto* stores = new OpenStores();
  return *stores;
}

// Discards a view on every way out.
struct DiscardOnExit {
  memory::SubstrateView& view;
  ~DiscardOnExit() { view.Discard(); }
};

}  // namespace

base::Error ClosedRefusal() {
  return base::Error::Refuse(base::Misuse::BadValue, "store is closed");
}

Memory::Memory() = default;

Memory::~Memory() {
  // The last owner is gone, so nothing else runs on the store; closing here
  // has nobody to report to.
  maintenance_.reset();
  if (state_ == State::kOpen && db_) {
    (void)db_->Sync();
    (void)db_->Close();
  }
  Registry().Remove(this);
}

base::Error Memory::Enlist() {
  if (Registry().Add(this, weak_from_this())) return base::Error();
  return Ending();
}

void CloseEveryStore() {
  std::vector<std::shared_ptr<Memory>> open = Registry().End();
  for (const auto& store : open) (void)store->Close(nullptr);
  // Closed stores free nothing outside the process any more.
  open.clear();
  Registry().AwaitNoneOpen();
}

bool Memory::closed() const { return closed_.load(std::memory_order_acquire); }

base::Result<std::shared_ptr<kv::DB>> Memory::Live() const {
  std::lock_guard<std::mutex> lock(life_mu_);
  switch (state_) {
    case State::kOpen: return db_;
    case State::kClosed: return ClosedRefusal();
    case State::kNeverOpened: break;
  }
  return NeverOpened();
}

base::Error Memory::OpenDatabase(std::string_view path, bool read_only) {
  kv::Options options;
  options.path = std::string(path);
  options.read_only = read_only;
  // The layer's log lines are formatted and dropped.
  options.logger = base::NoopLogger();
  auto db = kv::DB::Open(options);
  if (!db.ok()) {
    return base::Error::New(base::Code::FailedPrecondition, "kv.DB.Open: " + db.error().Text());
  }
  db_ = std::shared_ptr<kv::DB>(std::move(db.value()));
  layer_ = std::make_shared<Layer>(db_);
  std::lock_guard<std::mutex> lock(life_mu_);
  state_ = State::kOpen;
  return base::Error();
}

void Memory::StartMaintenance(std::shared_ptr<base::Context> ctx,
                              base::Context::CancelFunc cancel, uint32_t period_secs) {
  // The period in nanoseconds, taken in 64 bits: up to 2^32 seconds fits.
  std::chrono::nanoseconds period(static_cast<int64_t>(period_secs) * 1000000000);
  std::lock_guard<std::mutex> lock(close_mu_);
  maintenance_ = std::make_unique<Maintenance>(std::move(ctx), std::move(cancel), period,
                                               std::make_shared<DatabaseMaintenance>(db_));
}

base::Error Memory::BuildIndex(const std::shared_ptr<base::Context>& ctx) {
  // The default is used, not kept in the options.
  static const api::IndexOpt kDefault = DefaultIndexOpt();
  auto index = memory::NewAssociativeIndex(ctx, opt_.has_index_opt() ? &opt_.index_opt() : &kDefault);
  if (!index.ok()) return index.error();
  index_ = std::move(index.value());
  return base::Error();
}

base::Result<std::shared_ptr<Memory>> Create(const std::shared_ptr<base::Context>& ctx,
                                             std::string_view path,
                                             const api::MemoryOpt* opt) {
  if (ctx == nullptr) return NoContext();
  if (Registry().ending()) return Ending();
  if (opt == nullptr) return base::Error::New(base::Code::FailedPrecondition, "nil opt?");
  if (opt->has_substrate_opt() && opt->substrate_opt().gc_interval_in_secs() == 0) {
    return ZeroPeriod();
  }
  auto store = std::make_shared<Memory>();
  store->so_ = hv::D0().NewSparseOperation(static_cast<hv::Model>(opt->model()), opt->seed());
  store->opt_.MergeFrom(*opt);
  if (!store->opt_.has_substrate_opt()) {
    store->opt_.mutable_substrate_opt()->set_gc_interval_in_secs(kDefaultGcIntervalSecs);
  }
  if (base::Error err = store->OpenDatabase(path, false); !err.ok()) return err;
  base::Error err = store->BuildIndex(ctx);
  if (err.ok()) err = memory::WriteLabel(ctx, *store, kBootstrapLabel, kBootstrapVersion, store->opt_);
  if (err.ok()) err = store->Enlist();
  if (!err.ok()) {
    (void)store->Disconnect(ctx);
    return err;
  }
  auto [life, cancel] = base::Context::WithCancel(ctx);
  store->StartMaintenance(std::move(life), std::move(cancel),
                          store->opt_.substrate_opt().gc_interval_in_secs());
  return store;
}

base::Result<std::shared_ptr<Memory>> Connect(const std::shared_ptr<base::Context>& ctx,
                                              std::string_view path, bool read_only,
                                              const api::SubstrateOpt* substrate_opt) {
  if (ctx == nullptr) return NoContext();
  if (Registry().ending()) return Ending();
  if (substrate_opt != nullptr && substrate_opt->gc_interval_in_secs() == 0) return ZeroPeriod();
  base::Logger* log = base::ExtractLogger(ctx);
  auto store = std::make_shared<Memory>();
  if (base::Error err = store->OpenDatabase(path, read_only); !err.ok()) return err;
  base::Error err =
      memory::ReadLabel(ctx, *store, kBootstrapLabel, kBootstrapVersion, &store->opt_);
  if (err.ok()) {
    store->so_ = hv::D0().NewSparseOperation(static_cast<hv::Model>(store->opt_.model()),
                                             store->opt_.seed());
    err = store->BuildIndex(ctx);
  }
  if (err.ok()) err = store->Enlist();
  if (!err.ok()) {
    (void)store->Disconnect(ctx);
    return err;
  }
  const api::MemoryOpt& opt = store->opt_;
  log->Info("Memory connected...",
            {{"name", opt.name()},
             {"path", std::string(path)},
             {"readOnly", read_only},
             {"option", opt.ShortDebugString()},
             {"model", api::Model_Name(opt.model())},
             base::Uint64Hex("seed", opt.seed())});
  // A read-only database refuses collection and flattening, so a read-only
  // store runs no maintenance.
  if (!read_only) {
    auto [life, cancel] = base::Context::WithCancel(ctx);
    store->StartMaintenance(std::move(life), std::move(cancel),
                            substrate_opt != nullptr ? substrate_opt->gc_interval_in_secs()
                                                     : kDefaultGcIntervalSecs);
  }
  return store;
}

base::Error Destroy(const std::shared_ptr<base::Context>& /*ctx*/, std::string_view /*path*/) {
  return base::Error::Status(base::Code::Unimplemented);
}

uint64_t Memory::ID() const { return hv::Hash64FromString(opt_.name()); }

std::shared_ptr<api::MemoryOpt> Memory::Opt() const {
  return std::make_shared<api::MemoryOpt>(opt_);
}

base::Error Memory::Close(const std::shared_ptr<base::Context>& ctx) { return Disconnect(ctx); }

base::Error Memory::Disconnect(const std::shared_ptr<base::Context>& /*ctx*/) {
  // From inside a scan the database would be pulled away under the scan.
  if (ViewScanDepth() > 0) {
    return base::Error::Refuse(base::Misuse::BadValue,
                               "a store cannot be closed from inside a scan");
  }
  std::lock_guard<std::mutex> serial(close_mu_);
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    if (state_ == State::kNeverOpened) return NeverOpened();
    if (state_ == State::kClosed) return base::Error();
  }
  // The task's last flatten runs while the store still takes work.
  maintenance_.reset();
  {
    std::lock_guard<std::mutex> lock(life_mu_);
    state_ = State::kClosed;
    closed_.store(true, std::memory_order_release);
  }
  // A failed sync alone is not reported. Close waits for the calls running
  // on the database and ends every open transaction.
  (void)db_->Sync();
  base::Error closed = db_->Close();
  Registry().Remove(this);
  return closed;
}

base::Result<std::shared_ptr<View>> Memory::OpenView(bool update,
                                                     const std::shared_ptr<api::Session>& session) {
  auto db = Live();
  if (!db.ok()) return db.error();
  auto txn = (*db)->NewTransaction(update);
  if (!txn.ok()) {
    if (kv::IsClosedOrEnded(txn.error()) && closed()) return ClosedRefusal();
    return txn.error();
  }
  return std::make_shared<View>(shared_from_this(), std::move(txn.value()), session);
}

base::Result<std::shared_ptr<memory::SubstrateMutableView>> Memory::NewMutableView(
    const std::shared_ptr<api::Session>& session) {
  auto view = OpenView(true, session);
  if (!view.ok()) return view.error();
  return std::shared_ptr<memory::SubstrateMutableView>(std::move(view.value()));
}

base::Result<std::shared_ptr<memory::SubstrateView>> Memory::NewView(
    const std::shared_ptr<api::Session>& session) {
  auto view = OpenView(false, session);
  if (!view.ok()) return view.error();
  return std::shared_ptr<memory::SubstrateView>(std::move(view.value()));
}

base::Result<std::shared_ptr<api::Chunk>> Memory::Set(
    const std::shared_ptr<base::Context>& ctx,
    const std::shared_ptr<memory::ChunkProducer>& producer,
    const std::shared_ptr<api::Session>& session) {
  if (producer == nullptr) return base::Error::New(base::Code::FailedPrecondition, "nil producer");
  auto view = OpenView(true, session);
  if (!view.ok()) return view.error();
  DiscardOnExit discard{**view};
  auto chunk = producer->Produce(ctx, **view);
  if (!chunk.ok()) return chunk.error();
  if (base::Error err = (*view)->Commit(0); !err.ok()) return err;
  return chunk;
}

base::Result<memory::Chunks> Memory::Get(const std::shared_ptr<base::Context>& ctx,
                                         const std::shared_ptr<memory::CodePicker>& picker,
                                         const std::shared_ptr<api::Session>& session) {
  if (picker == nullptr) return base::Error::New(base::Code::FailedPrecondition, "nil picker");
  auto view = OpenView(false, session);
  if (!view.ok()) return view.error();
  DiscardOnExit discard{**view};
  uint32_t start = session != nullptr ? session->start() : 0;
  uint32_t limit = session != nullptr ? session->limit() : 0;
  memory::Chunks found;
  memory::OnPickedCode collect = [&found](const std::shared_ptr<base::Context>&,
                                          const std::shared_ptr<hv::HyperBinary>&,
                                          const std::shared_ptr<api::Chunk>& chunk) {
    // A code without a chunk keeps its place as no object.
    found.push_back(chunk);
    return base::Error();
  };
  base::Error err = picker->Pick(ctx, **view, memory::PickRange(start, limit, collect));
  // OutOfRange, from the paging or from the picker itself, ends the page.
  if (!err.ok() && !err.RootIs(base::Code::OutOfRange)) return err;
  return found;
}

base::Result<std::shared_ptr<api::MemoryStats>> Memory::Stats(
    const std::shared_ptr<base::Context>& ctx) {
  base::Logger* log = base::ExtractLogger(ctx);
  auto view = OpenView(false, nullptr);
  if (!view.ok()) return view.error();
  DiscardOnExit discard{**view};
  auto began = std::chrono::steady_clock::now();
  auto items_prefix = memory::KindScanPrefix(memory::KeyKind::kItemMemory);
  if (!items_prefix.ok()) return items_prefix.error();
  auto refs_prefix = memory::KindScanPrefix(memory::KeyKind::kJumpMemory);
  if (!refs_prefix.ok()) return refs_prefix.error();
  memory::PrefixSelector items(*items_prefix);
  memory::PrefixSelector refs(*refs_prefix);
  // Failures of the scans are not reported; refusals (the store closed
  // meanwhile) are.
  auto item_count = memory::CountLatest(ctx, **view, items);
  if (!item_count.ok()) return item_count.error();
  auto ref_count = memory::CountLatest(ctx, **view, refs);
  if (!ref_count.ok()) return ref_count.error();
  log->Debug("db counting done",
             {{"dur", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - began)
                                               .count())}});
  uint64_t size = 0;
  memory::CellConsumerFunc add_size([&size](const std::shared_ptr<base::Context>&,
                                            const memory::Cell& c) {
    api::Chunk chunk;
    bool parsed = c.value.Read([&chunk](std::string_view v) {
      return chunk.ParseFromArray(v.data(), static_cast<int>(v.size()));
    });
    // The first value that is no chunk ends the sum where it stands.
    if (!parsed) return base::Error::Status(base::Code::Aborted);
    size += chunk.ByteSizeLong();
    return base::Error();
  });
  base::Error err = (*view)->Scan(ctx, items, nullptr, add_size);
  if (err.misuse() != base::Misuse::None) return err;
  auto stats = std::make_shared<api::MemoryStats>();
  stats->set_item_memory_disk_size_in_bytes(size);
  stats->set_item_memory_entry_count(*item_count);
  stats->set_ref_memory_entry_count(*ref_count);
  return stats;
}

base::Error Memory::Compact(const std::shared_ptr<base::Context>& /*ctx*/) {
  auto db = Live();
  if (!db.ok()) return db.error();
  base::Error err = (*db)->Flatten(kFlattenWorkers);
  if (!err.ok() && kv::IsClosedOrEnded(err) && closed()) return ClosedRefusal();
  return err;
}

base::Error Memory::DropAll(const std::shared_ptr<base::Context>& /*ctx*/) {
  auto db = Live();
  if (!db.ok()) return db.error();
  base::Error err = (*db)->DropAll();
  if (!err.ok() && kv::IsClosedOrEnded(err) && closed()) return ClosedRefusal();
  return err;
}

}  // namespace mirvanta::badger
