// Transactions: snapshot reads, pending writes, atomic commit.
#ifndef MIRVANTA_KV_TXN_H_
#define MIRVANTA_KV_TXN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/result.h"
#include "internal/kv/entry.h"
#include "internal/kv/iterator.h"

namespace mirvanta::kv {

class TxnState;

// Called by Txn::Scan for each entry. The entry's bytes are RocksDB's own
// buffers (or the transaction's pending write) and stay valid only during
// the call. A failure ends the scan, and Scan returns it unchanged; setting
// *stop ends the scan without failure.
using ScanFunc = std::function<base::Error(const EntryView& entry, bool* stop)>;

// Called by Txn::ScanPrefixes before the entries of each prefix, with the
// prefix's place in the list. A failure ends the scan.
using PrefixFunc = std::function<base::Error(size_t i)>;

// One transaction, made by DB::NewTransaction.
//
// Reads see the database as of the transaction's read version (every commit
// that returned before the transaction began, none that began after), plus,
// in a read-write transaction, its own pending writes. Commit applies every
// pending write at once under one new version, or none of them; it fails
// with a conflict (IsConflict) when another commit, numbered after this
// transaction's read version, wrote a key this transaction read: by Get,
// Exists (also of a missing key), or by a walk. Blind writes never
// conflict, and a read served from the transaction's own pending write does
// not count as a read.
//
// A transaction is used by one thread at a time. It ends at Commit (either
// outcome), Discard, destruction (which discards), or when the database is
// closed; every later call fails with an "ended" error (IsClosedOrEnded)
// and its iterators end with it. Keys and values passed to writes are
// copied.
class Txn {
 public:
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  bool update() const;
  // The newest version this transaction sees.
  uint64_t read_version() const;

  // The newest version of `key`: none when it was never written, its newest
  // version is a deletion, or it has expired. The value is a copy.
  base::Result<std::optional<Entry>> Get(std::string_view key);
  base::Result<bool> Exists(std::string_view key);

  // Refused in a read-only transaction, for an empty or too large key or
  // value, and when the transaction would grow past its limits.
  base::Error Set(std::string_view key, std::string_view value, const EntryOptions& options = {});
  base::Error Delete(std::string_view key);

  // Walks from `start` (see iterator.h) and calls `fn` for each entry. The
  // callback may read through this transaction (Get, Exists, iterators);
  // a write from it may change the bytes of the pending entry it was handed.
  // Commit from inside the callback is refused, and a Discard from inside
  // takes effect when the scan returns. Close waits for a running scan.
  base::Error Scan(const IteratorOptions& options, std::string_view start, const ScanFunc& fn);
  // Walks the keys under each of `prefixes` in turn, as a Scan with each
  // prefix in `options` would, but through one walk: the prefixes must lie
  // under `options.prefix` and ascend, none under the one before (refused
  // otherwise). `begin(i)` (may be empty) runs before the entries of
  // prefixes[i]; setting *stop in `fn` ends the walk of that prefix only.
  base::Error ScanPrefixes(const IteratorOptions& options,
                           std::span<const std::string_view> prefixes, const PrefixFunc& begin,
                           const ScanFunc& fn);
  base::Result<std::unique_ptr<Iterator>> NewIterator(const IteratorOptions& options = {});

  // Ends the transaction. Succeeds at once for a read-only transaction or
  // one without writes.
  base::Error Commit();
  // Ends the transaction without writing; a second call does nothing.
  void Discard();

 private:
  friend class DB;
  explicit Txn(std::shared_ptr<TxnState> state) : state_(std::move(state)) {}
  std::shared_ptr<TxnState> state_;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_TXN_H_
