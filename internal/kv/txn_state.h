// The state of one transaction behind Txn and its iterators: snapshot,
// read version, pending writes and the keys read (not part of the
// interface).
#ifndef MIRVANTA_KV_TXN_STATE_H_
#define MIRVANTA_KV_TXN_STATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rocksdb/db.h>

#include "internal/base/result.h"
#include "internal/kv/entry.h"

namespace mirvanta::kv {

class Core;
class Iterator;

struct PendingWrite {
  std::string value;
  uint64_t expires_at = 0;
  uint8_t meta = 0;
  bool deleted = false;
  bool discard_earlier_versions = false;
};

using PendingMap = std::map<std::string, PendingWrite, std::less<>>;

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
  // Recursive: a scan callback reads through the transaction it walks.
  std::recursive_mutex mu_;
  enum class End { kOpen, kDone, kClosed };
  End end_ = End::kOpen;                           // guarded by mu_
  int scanning_ = 0;                               // guarded by mu_
  bool discard_requested_ = false;                 // guarded by mu_
  uint64_t read_version_ = 0;                      // guarded by mu_
  const rocksdb::Snapshot* snapshot_ = nullptr;    // guarded by mu_
  // Counted among the oracle's open transactions at read_version_.
  bool registered_ = false;                        // guarded by mu_
  std::unique_ptr<rocksdb::Iterator> point_iter_;  // guarded by mu_
  std::string seek_buf_;                           // guarded by mu_
  PendingMap pending_;                             // guarded by mu_
  size_t pending_bytes_ = 0;                       // guarded by mu_
  std::vector<uint64_t> reads_;                    // guarded by mu_
  uint64_t last_read_ = 0;                         // guarded by mu_
  bool have_last_read_ = false;                    // guarded by mu_
  std::vector<Iterator*> cursors_;                 // guarded by mu_
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_TXN_STATE_H_
