#include "internal/kv/core.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/merge_operator.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include "internal/base/coding.h"
#include "internal/kv/errors.h"
#include "internal/kv/internal_key.h"
#include "internal/kv/rocks_logger.h"
#include "internal/kv/stored_value.h"
#include "internal/kv/txn_state.h"

namespace mirvanta::kv {

thread_local int tl_scan_depth = 0;

namespace {

#if defined(MIRVANTA_TSAN)
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

// Concurrent writes meet in RocksDB's write group: one of them, the leader,
// gathers the others' batches into a batch the database keeps for that and
// writes them all. Leadership passes through atomics inside the library,
// which is not instrumented, so ThreadSanitizer sees the leaders of
// successive groups touch that one batch with nothing ordering them. What a
// write does inside the library is the library's own business: under
// ThreadSanitizer the memory accesses made during a write are not tracked
// (the order kept by locks still is, and every access outside it is).
class UntrackedByThreadSanitizer {
 public:
#if defined(MIRVANTA_TSAN)
  UntrackedByThreadSanitizer() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~UntrackedByThreadSanitizer() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  UntrackedByThreadSanitizer() = default;
#endif
  UntrackedByThreadSanitizer(const UntrackedByThreadSanitizer&) = delete;
  UntrackedByThreadSanitizer& operator=(const UntrackedByThreadSanitizer&) = delete;
};

constexpr const char* kMetaFamily = "meta";
constexpr const char* kVersionKey = "version";
constexpr const char* kMemoryPath = "/mirvanta-kv-memory";

// The version counter in its 8 big-endian bytes. A shorter value (never
// written so) reads as the number its bytes make.
uint64_t DecodeVersion(std::string_view s) {
  if (s.size() >= 8) return base::GetFixed64BE(s.data());
  char padded[8] = {};
  std::memcpy(padded + 8 - s.size(), s.data(), s.size());
  return base::GetFixed64BE(padded);
}

// Keeps the largest version ever merged in. Commits write their version
// concurrently and in any order; the maximum does not depend on that order.
class MaxVersionOperator final : public rocksdb::AssociativeMergeOperator {
 public:
  const char* Name() const override { return "mirvanta.kv.MaxVersion"; }
  bool Merge(const rocksdb::Slice& /*key*/, const rocksdb::Slice* existing,
             const rocksdb::Slice& value, std::string* new_value,
             rocksdb::Logger* /*logger*/) const override {
    uint64_t a = existing != nullptr ? DecodeVersion({existing->data(), existing->size()}) : 0;
    uint64_t b = DecodeVersion({value.data(), value.size()});
    *new_value = base::EncodeFixed64BE(a > b ? a : b);
    return true;
  }
};

uint64_t SystemSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

base::Result<std::shared_ptr<Core>> Core::Open(const Options& options) {
  auto core = std::shared_ptr<Core>(new Core());
  core->options_ = options;
  core->clock_ = options.clock ? options.clock : SystemSeconds;
  core->in_memory_ = options.path.empty();
  const bool writer = !options.read_only;

  std::string path = options.path;
  if (core->in_memory_) {
    core->mem_env_.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
    path = kMemoryPath;
  } else {
    std::error_code ec;
    if (writer) {
      std::filesystem::create_directories(path, ec);
      if (ec) {
        return base::Error::Uncoded(base::Sprintf("cannot create directory %s: %s", path.c_str(),
                                                  ec.message().c_str()));
      }
    } else if (!std::filesystem::is_directory(path, ec)) {
      return base::Error::Uncoded(base::Sprintf("database %s does not exist", path.c_str()));
    }
    auto lock = LockFile::Acquire(path, writer);
    if (!lock.ok()) return lock.error();
    core->lock_ = std::move(lock.value());
  }

  core->gc_source_ = std::make_shared<GcSource>();
  core->gc_source_->clock = core->clock_;

  rocksdb::DBOptions db_options;
  db_options.create_if_missing = writer;
  db_options.create_missing_column_families = writer;
  std::shared_ptr<RocksLogger> rocks_logger = NewRocksLogger(options.logger);
  db_options.info_log = rocks_logger;
  db_options.stats_dump_period_sec = 0;
  db_options.stats_persist_period_sec = 0;
  db_options.max_background_jobs = 4;
  db_options.max_subcompactions = 1;
  // A crash can leave the log's last record incomplete, and that record
  // belongs to a commit that never returned: it is dropped. Damage anywhere
  // else fails the open, because replaying only the records before it would
  // silently drop every later commit, all of which returned.
  db_options.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  if (core->mem_env_) db_options.env = core->mem_env_.get();

  rocksdb::ColumnFamilyOptions data_options;
  data_options.comparator = InternalKeyComparator();
  data_options.prefix_extractor = NewUserKeyExtractor();
  data_options.compaction_filter_factory = NewGcFilterFactory(core->gc_source_);
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  // Point reads look up user keys, never whole internal keys.
  table.whole_key_filtering = false;
  data_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));

  rocksdb::ColumnFamilyOptions meta_options;
  meta_options.merge_operator = std::make_shared<MaxVersionOperator>();

  std::vector<rocksdb::ColumnFamilyDescriptor> families = {
      {rocksdb::kDefaultColumnFamilyName, data_options},
      {kMetaFamily, meta_options},
  };
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::Status s;
  if (writer) {
    s = rocksdb::DB::Open(db_options, path, families, &handles, &core->db_);
  } else {
    s = rocksdb::DB::OpenForReadOnly(db_options, path, families, &handles, &core->db_);
  }
  if (!s.ok()) {
    core->db_ = nullptr;
    if (core->in_memory_) return FromRocks("open in-memory database", s);
    std::string what = "open " + options.path;
    // RocksDB stops at a damaged log record before it writes a new log or
    // MANIFEST, so the directory stays as the crash left it; the caller
    // learns which file holds the damage.
    if (std::string log = rocks_logger->damaged_log(); s.IsCorruption() && !log.empty()) {
      what += ": corruption in log " + path + "/" + log;
    }
    return FromRocks(what, s);
  }
  core->data_ = handles[0];
  core->meta_ = handles[1];

  std::string raw;
  uint64_t last = 0;
  s = core->db_->Get(rocksdb::ReadOptions(), core->meta_, kVersionKey, &raw);
  if (s.ok()) {
    last = DecodeVersion(raw);
  } else if (!s.IsNotFound()) {
    // The failed read is what the caller must hear of; closing after it
    // has nothing to add.
    (void)core->CloseRocks();
    return FromRocks("read the version counter", s);
  }
  Core* raw_core = core.get();
  core->oracle_ = std::make_unique<Oracle>(
      last, [raw_core](const CommitRequest& request, uint64_t lease) {
        return raw_core->WriteCommit(request, lease);
      });
  core->gc_source_->oracle.store(core->oracle_.get(), std::memory_order_release);
  core->write_options_.sync = options.sync_writes;
  return core;
}

// A destructor has no one to report to; callers who care call Close first.
Core::~Core() { (void)Close(); }

base::Error Core::CheckKey(std::string_view key) const {
  if (key.empty()) return KvError("empty key");
  if (key.size() > options_.limits.max_key_size) {
    return base::Error::Uncoded(base::Sprintf("key too large: %zu bytes, at most %zu",
                                              key.size(), options_.limits.max_key_size));
  }
  return {};
}

base::Result<std::shared_ptr<TxnState>> Core::Begin(bool update) {
  // The transaction's mutex is held until it is complete, so a Close that
  // finds it registered waits for that.
  auto txn = std::make_shared<TxnState>(shared_from_this(), update);
  std::lock_guard<std::recursive_mutex> guard(txn->mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kOpen) return KvError(kClosedText);
    txns_.emplace(txn.get(), txn);
  }
  // A drop-all must fall either wholly before the snapshot or wholly
  // before the read version. The snapshot is taken outside the oracle's
  // mutex, which RocksDB's own mutex would otherwise hold up; a drop-all
  // begun meanwhile makes it start over, after the drop.
  for (;;) {
    uint64_t drops = 0;
    txn->read_version_ = oracle_->Begin(update, &drops);
    txn->snapshot_ = db_->GetSnapshot();
    if (oracle_->drops() == drops) break;
    db_->ReleaseSnapshot(txn->snapshot_);
    txn->snapshot_ = nullptr;
    oracle_->End(update, txn->read_version_);
  }
  txn->registered_ = true;  // the transaction's mutex is held: nothing ends it meanwhile
  return txn;
}

rocksdb::Iterator* Core::NewDataIterator(const rocksdb::ReadOptions& read_options) const {
  return db_->NewIterator(read_options, data_);
}

void Core::ReleaseSnapshot(const rocksdb::Snapshot* snapshot) const {
  db_->ReleaseSnapshot(snapshot);
}

void Core::Unregister(TxnState* txn) {
  std::lock_guard<std::mutex> lock(mu_);
  txns_.erase(txn);
  cv_.notify_all();
}

bool Core::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kOpen) return false;
  ++ops_;
  return true;
}

void Core::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --ops_;
  cv_.notify_all();
}

base::Error Core::Flatten(int workers) {
  if (workers < 1) return KvError("flatten needs at least one worker");
  if (!Enter()) return KvError(kClosedText);
  base::Error result;
  if (options_.read_only) {
    result = KvError(kReadOnlyDbText);
  } else {
    std::lock_guard<std::mutex> lock(flatten_mu_);
    uint64_t at = oracle_->done_version();
    if (!flattened_ || flattened_at_ != at) {
      rocksdb::CompactRangeOptions cro;
      cro.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
      cro.max_subcompactions = static_cast<uint32_t>(workers);
      rocksdb::Status s = db_->CompactRange(cro, data_, nullptr, nullptr);
      if (s.ok()) s = db_->CompactRange(cro, meta_, nullptr, nullptr);
      if (s.ok()) {
        flattened_ = true;
        flattened_at_ = at;
      } else {
        result = FromRocks("flatten", s);
      }
    }
  }
  Leave();
  return result;
}

base::Error Core::DropAll() {
  if (!Enter()) return KvError(kClosedText);
  base::Error result;
  if (options_.read_only) {
    result = KvError(kReadOnlyDbText);
  } else {
    CommitRequest request;
    request.drop_all = true;
    oracle_->Commit(&request);
    if (!request.status.ok()) result = FromRocks("drop all", request.status);
  }
  Leave();
  return result;
}

rocksdb::Status Core::WriteCommit(const CommitRequest& request, uint64_t lease) {
  rocksdb::WriteBatch batch;
  if (request.drop_all) {
    rocksdb::ReadOptions ro;
    ro.total_order_seek = true;
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro, data_));
    it->SeekToFirst();
    if (it->Valid()) {
      std::string first = it->key().ToString();
      it->SeekToLast();
      if (it->Valid()) {
        std::string last = it->key().ToString();
        batch.DeleteRange(data_, first, last);
        batch.Delete(data_, last);
      }
    }
    if (!it->status().ok()) return it->status();
  } else {
    std::string ikey, raw;
    const auto& pending = *static_cast<const PendingMap*>(request.payload);
    for (const auto& [key, p] : pending) {
      ikey.clear();
      AppendInternalKey(&ikey, key, request.version);
      raw.clear();
      AppendStoredValue(&raw, StoredValue{p.deleted, p.discard_earlier_versions, p.meta,
                                          p.expires_at, p.value});
      batch.Put(data_, ikey, raw);
    }
  }
  if (lease != 0) batch.Merge(meta_, kVersionKey, base::EncodeFixed64BE(lease));
  [[maybe_unused]] UntrackedByThreadSanitizer untracked;
  return db_->Write(write_options_, &batch);
}

base::Error Core::Sync() {
  if (!Enter()) return KvError(kClosedText);
  base::Error result;
  if (!in_memory_ && !options_.read_only) {
    rocksdb::Status s = db_->FlushWAL(true);
    if (!s.ok()) result = FromRocks("sync", s);
  }
  Leave();
  return result;
}

base::Error Core::RunValueGC(double discard_ratio) {
  if (!(discard_ratio > 0.0 && discard_ratio < 1.0)) {
    return KvError("value collection: the discard ratio must lie between 0 and 1");
  }
  if (!Enter()) return KvError(kClosedText);
  Leave();
  return KvError(kNothingRewrittenText);
}

base::Error Core::Close() {
  if (tl_scan_depth > 0) return KvError("close refused: called from inside a scan callback");
  std::unique_lock<std::mutex> lock(mu_);
  if (state_ == State::kClosed) return {};
  if (state_ == State::kClosing) {
    cv_.wait(lock, [this] { return state_ == State::kClosed; });
    return {};
  }
  state_ = State::kClosing;
  std::vector<std::shared_ptr<TxnState>> open;
  open.reserve(txns_.size());
  for (auto& entry : txns_) open.push_back(entry.second);
  lock.unlock();
  for (auto& txn : open) {
    std::lock_guard<std::recursive_mutex> guard(txn->mu_);
    txn->EndLocked(true);
  }
  open.clear();
  lock.lock();
  cv_.wait(lock, [this] { return ops_ == 0 && txns_.empty(); });
  lock.unlock();
  base::Error result = SaveVersion();
  base::Error closed = CloseRocks();
  if (result.ok()) result = closed;
  lock.lock();
  state_ = State::kClosed;
  cv_.notify_all();
  return result;
}

// Replaces the bound on disk by the exact last version, so that a clean
// reopen goes on without a gap. Nothing runs any more: every version
// handed out is done.
base::Error Core::SaveVersion() {
  if (db_ == nullptr || in_memory_ || options_.read_only) return {};
  rocksdb::WriteBatch batch;
  batch.Delete(meta_, kVersionKey);
  batch.Merge(meta_, kVersionKey, base::EncodeFixed64BE(oracle_->assigned_version()));
  rocksdb::WriteOptions wo;
  wo.sync = true;
  rocksdb::Status s = db_->Write(wo, &batch);
  if (!s.ok()) return FromRocks("close: save the version counter", s);
  return {};
}

base::Error Core::CloseRocks() {
  base::Error result;
  if (db_ != nullptr) {
    if (data_ != nullptr) db_->DestroyColumnFamilyHandle(data_);
    if (meta_ != nullptr) db_->DestroyColumnFamilyHandle(meta_);
    data_ = meta_ = nullptr;
    rocksdb::Status s = db_->Close();
    if (!s.ok()) result = FromRocks("close", s);
    delete db_;
    db_ = nullptr;
  }
  if (gc_source_) gc_source_->oracle.store(nullptr, std::memory_order_release);
  mem_env_.reset();
  lock_.Release();
  return result;
}

}  // namespace mirvanta::kv
