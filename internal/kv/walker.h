// Walks the merge of a transaction's snapshot and its pending writes (see
// iterator.h for what a walk offers); the engine under Txn::Scan and
// Iterator (not part of the interface).
#ifndef MIRVANTA_KV_WALKER_H_
#define MIRVANTA_KV_WALKER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <rocksdb/db.h>

#include "internal/base/error.h"
#include "internal/kv/entry.h"
#include "internal/kv/iterator_options.h"
#include "internal/kv/stored_value.h"
#include "internal/kv/txn_state.h"

namespace mirvanta::kv {

// Used with the transaction's mutex held; the walker's RocksDB iterator
// must be gone before the transaction ends.
class Walker {
 public:
  Walker(TxnState* txn, const IteratorOptions& options);
  ~Walker();

  void Seek(std::string_view start);
  // Walks the keys under `prefix` alone from now on, from its first: a
  // prefix under the walk's own. The prefixes of successive calls ascend,
  // none under the one before, so that a walk that stands past the last
  // one's keys and not before this one's needs no seek.
  void SeekPrefix(std::string_view prefix);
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
  bool sought_ = false;
  uint64_t now_ = 0;
  std::string skip_;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_WALKER_H_
