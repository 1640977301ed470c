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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rocksdb/db.h>

#include "internal/base/result.h"
#include "internal/kv/entry.h"
#include "internal/kv/gc_filter.h"
#include "internal/kv/iterator.h"
#include "internal/kv/lock_file.h"
#include "internal/kv/options.h"
#include "internal/kv/oracle.h"
#include "internal/kv/stored_value.h"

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

  // Checks a key or value against the limits.
  base::Error CheckKey(std::string_view key) const;
  // Encodes and writes one group of commits (see Oracle).
  rocksdb::Status WriteGroup(const std::vector<CommitRequest*>& group, uint64_t lease);
  uint64_t Now() const { return clock_(); }

  void Unregister(TxnState* txn);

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

 private:
  // Database-wide operations other than transactions: false once closing.
  bool Enter();
  void Leave();
  base::Error CloseRocks();
  base::Error SaveVersion();

  enum class State { kOpen, kClosing, kClosed };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kOpen;
  int ops_ = 0;
  std::unordered_map<TxnState*, std::shared_ptr<TxnState>> txns_;
  base::Error close_error_;

  std::mutex flatten_mu_;
  bool flattened_ = false;
  uint64_t flattened_at_ = 0;
};

struct PendingWrite {
  std::string value;
  uint64_t expires_at = 0;
  uint8_t meta = 0;
  bool deleted = false;
  bool discard_earlier_versions = false;
};

using PendingMap = std::map<std::string, PendingWrite, std::less<>>;

// Walks the merge of a transaction's snapshot and its pending writes (see
// iterator.h for what it offers). Used with the transaction's mutex held;
// the walker's RocksDB iterator must be gone before the transaction ends.
class Walker {
 public:
  Walker(TxnState* txn, const IteratorOptions& options);
  ~Walker();

  void Seek(std::string_view start);
  bool Valid() const { return valid_; }
  void Next();
  const EntryView& entry() const { return entry_; }
  const base::Error& status() const { return status_; }

 private:
  enum class Side { kNone, kDb, kPending, kBoth };
  enum class DbState { kDone, kOut, kAt };

  void SettleDb();
  void SkipDbKey();
  void Settle();
  void Fail(base::Error err);
  bool Expired(uint64_t expires_at);
  bool InPrefix(std::string_view key) const;

  TxnState* txn_;
  std::string prefix_;
  bool all_versions_;
  bool values_;
  std::string upper_;
  rocksdb::Slice upper_slice_;
  std::unique_ptr<rocksdb::Iterator> it_;
  PendingMap::const_iterator pit_;

  DbState db_ = DbState::kDone;
  std::string_view db_key_;
  uint64_t db_version_ = 0;
  StoredValue db_value_;

  Side side_ = Side::kNone;
  bool valid_ = false;
  EntryView entry_;
  base::Error status_;
  bool have_now_ = false;
  uint64_t now_ = 0;
  std::string skip_;
};

class TxnState {
 public:
  TxnState(std::shared_ptr<Core> core, bool update) : core_(std::move(core)), update_(update) {}
  ~TxnState();

  // Each needs mu_ held.
  base::Error CheckOpen() const;
  void EndLocked(bool by_close);
  // Counts `key` as read, unless a pending write of this transaction
  // covers it.
  void MarkRead(std::string_view key);
  base::Result<std::optional<Entry>> GetLocked(std::string_view key);
  base::Error WriteLocked(std::string_view key, std::string_view value, const EntryOptions& options,
                          bool deleted);
  base::Error CommitLocked();

  std::shared_ptr<Core> core_;
  const bool update_;
  std::recursive_mutex mu_;
  enum class End { kOpen, kDone, kClosed };
  End end_ = End::kOpen;
  int scanning_ = 0;
  bool discard_requested_ = false;
  uint64_t read_version_ = 0;
  const rocksdb::Snapshot* snapshot_ = nullptr;
  std::unique_ptr<rocksdb::Iterator> point_iter_;
  std::string seek_buf_;
  PendingMap pending_;
  size_t pending_bytes_ = 0;
  std::vector<uint64_t> reads_;
  uint64_t last_read_ = 0;
  bool have_last_read_ = false;
  std::vector<Iterator*> cursors_;
};

// How many scan callbacks the calling thread is inside of; Close refuses to
// run there, since it would pull the scan's iterator away under it.
extern thread_local int tl_scan_depth;

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_CORE_H_
