// The shared state behind DB, Txn and Iterator (not part of the interface).
//
// Lifetimes: a DB, each of its transactions and each iterator hold the Core
// by shared pointer, so a handle that outlives Close still finds it and gets
// a clear error. RocksDB objects (the database, snapshots, iterators) are
// only touched while the database is open: Close first ends every
// transaction under the transaction's own mutex, which waits for the
// operation running on it, and only then closes RocksDB.
#ifndef MIRVANTA_KV_CORE_H_
#define MIRVANTA_KV_CORE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <rocksdb/db.h>

#include "internal/base/result.h"
#include "internal/kv/gc_filter.h"
#include "internal/kv/lock_file.h"
#include "internal/kv/options.h"
#include "internal/kv/oracle.h"

namespace mirvanta::kv {

class TxnState;

class Core : public std::enable_shared_from_this<Core> {
 public:
  ~Core();

  static base::Result<std::shared_ptr<Core>> Open(const Options& options);

  base::Result<std::shared_ptr<TxnState>> Begin(bool update);
  base::Error Flatten(int workers);
  base::Error DropAll();
  base::Error Sync();
  base::Error RunValueGC(double discard_ratio);
  base::Error Close();

  // What the database was opened with; never changes after Open.
  const Options& options() const { return options_; }
  bool in_memory() const { return in_memory_; }
  Oracle& oracle() const { return *oracle_; }
  uint64_t Now() const { return clock_(); }

  // Checks a key or value against the limits.
  base::Error CheckKey(std::string_view key) const;
  // An iterator over the data family, and the release of a snapshot taken
  // by Begin; only while the database is open (see above).
  rocksdb::Iterator* NewDataIterator(const rocksdb::ReadOptions& read_options) const;
  void ReleaseSnapshot(const rocksdb::Snapshot* snapshot) const;
  // Encodes and writes one numbered commit (see Oracle).
  rocksdb::Status WriteCommit(const CommitRequest& request, uint64_t lease);

  void Unregister(TxnState* txn);

 private:
  Core() = default;

  // Database-wide operations other than transactions: false once closing.
  bool Enter();
  void Leave();
  base::Error CloseRocks();
  base::Error SaveVersion();

  // Set by Open; the RocksDB handles are cleared by Close once nothing
  // runs any more.
  Options options_;
  std::function<uint64_t()> clock_;
  bool in_memory_ = false;
  std::unique_ptr<rocksdb::Env> mem_env_;
  rocksdb::DB* db_ = nullptr;
  rocksdb::ColumnFamilyHandle* data_ = nullptr;
  rocksdb::ColumnFamilyHandle* meta_ = nullptr;
  rocksdb::WriteOptions write_options_;
  LockFile lock_;
  std::unique_ptr<Oracle> oracle_;
  std::shared_ptr<GcSource> gc_source_;

  enum class State { kOpen, kClosing, kClosed };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kOpen;  // guarded by mu_
  int ops_ = 0;                 // guarded by mu_
  std::unordered_map<TxnState*, std::shared_ptr<TxnState>> txns_;  // guarded by mu_

  std::mutex flatten_mu_;
  bool flattened_ = false;     // guarded by flatten_mu_
  uint64_t flattened_at_ = 0;  // guarded by flatten_mu_
};

// How many scan callbacks the calling thread is inside of; Close refuses to
// run there, since it would pull the scan's iterator away under it.
extern thread_local int tl_scan_depth;

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_CORE_H_
