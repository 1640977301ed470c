// Walks over a transaction's view in key order.
//
// Every walk is restricted to keys that begin with a prefix and goes
// forward. It begins at the first key not less than a start key (the
// prefix itself when the start is empty) and ends at the first key that
// does not begin with the prefix, so a start that lies before the prefix's
// keys, with another key in between, ends the walk at once.
//
// Latest-version walks offer each key once, with its newest version not
// newer than the transaction's read version; a key whose newest version is
// a deletion or has expired is passed over as a whole. All-version walks
// offer every version that is still kept, newest first within a key,
// deletions and expired versions included (flagged as such). Compaction may
// remove a version that no open transaction reads as newest (see db.h)
// while a transaction is open, so a later all-version walk of that same
// transaction may no longer offer it. A read-write
// transaction's own pending writes take part: in latest-version walks a
// pending write replaces the key's committed versions, in all-version walks
// it comes before them. In a read-write transaction every key a walk
// visits, also one passed over, counts as read for conflict detection
// (keys added later to the walked range are not detected).
#ifndef MIRVANTA_KV_ITERATOR_H_
#define MIRVANTA_KV_ITERATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/kv/entry.h"
#include "internal/kv/iterator_options.h"

namespace mirvanta::kv {

class TxnState;
class Walker;

// A cursor over a transaction, made by Txn::NewIterator. It copies each
// entry it stands on into its own buffers, so what entry() returns stays
// valid until the next call on the iterator, whatever other threads do
// (even closing the database). For walks without copies, use Txn::Scan.
// An iterator is used by one thread at a time, like its transaction; it
// ends with its transaction (commit, discard or close), after which it is
// no longer Valid() and status() tells why.
class Iterator {
 public:
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // Positions at the first entry not less than `key`, or, for an empty
  // key, at the first entry of the prefix.
  void Seek(std::string_view key);
  void Rewind() { Seek({}); }
  // Valid() and status() may be asked while another thread closes the
  // database, and answer consistently with that close.
  bool Valid() const;
  void Next();
  // The entry the iterator stands on; only while Valid().
  const EntryView& entry() const { return entry_; }
  std::string_view key() const { return entry_.key; }
  std::string_view value() const { return entry_.value; }
  // Why the walk stopped early: a failure, or the end of the transaction.
  base::Error status() const;

 private:
  friend class Txn;
  friend class TxnState;
  Iterator(std::shared_ptr<TxnState> txn, const IteratorOptions& options);
  void Capture();

  std::shared_ptr<TxnState> txn_;
  std::string prefix_;
  IteratorOptions options_;
  // The transaction's end (on any thread, by Close) resets these, so they
  // are only changed with the transaction's mutex held.
  std::unique_ptr<Walker> walker_;  // guarded by txn_->mu_; null once ended
  bool valid_ = false;              // guarded by txn_->mu_
  base::Error status_;              // guarded by txn_->mu_
  std::string key_buf_;             // guarded by txn_->mu_
  std::string value_buf_;           // guarded by txn_->mu_
  EntryView entry_;                 // guarded by txn_->mu_
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ITERATOR_H_
