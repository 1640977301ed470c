/*
 * Keeps a transaction's snapshot, pending writes and recorded reads, and carries out lookups,
 * writes and the commit on them. A lookup tries the pending writes first and then the snapshot;
 * writes stay in memory until CommitLocked hands them, with the read fingerprints, to the oracle.
 * Methods ending in Locked expect the caller to hold mu_. Ending goes through EndLocked, which
 * frees what the transaction holds and settles the error that later calls get.
 */
#include "internal/kv/txn_state.h"

#include <algorithm>

#include "internal/kv/core.h"
#include "internal/kv/errors.h"
#include "internal/kv/internal_key.h"
#include "internal/kv/iterator.h"
#include "internal/kv/stored_value.h"
#include "internal/kv/walker.h"

namespace mirvanta::kv {

TxnState::~TxnState() {
  // Every path that drops the last reference has ended the transaction
  // (Txn's destructor discards it, Close ends it); this is the safety net.
  std::lock_guard<std::recursive_mutex> guard(mu_);
  EndLocked(false);
}

base::Error TxnState::CheckOpen() const {
  switch (end_) {
    case End::kOpen: return {};
    case End::kDone: return KvError(kEndedText);
    case End::kClosed: return KvError(kEndedByCloseText);
  }
  return KvError(kEndedText);
}

// The first end wins: a Close after a commit changes nothing, so the recorded reason stays the
// same.
void TxnState::EndLocked(bool by_close) {
  if (end_ != End::kOpen) return;
  end_ = by_close ? End::kClosed : End::kDone;
  base::Error why = CheckOpen();
  for (Iterator* it : cursors_) {
    // Walkers, and the point iterator below, must go before the snapshot they read through is
    // released.
    it->walker_.reset();
    it->valid_ = false;
    it->status_ = why;
  }
  cursors_.clear();
  point_iter_.reset();
  if (snapshot_ != nullptr) {
    core_->ReleaseSnapshot(snapshot_);
    snapshot_ = nullptr;
  }
  // Already false after a commit went through the oracle, so End is not called for that
  // transaction.
  if (registered_) {
    registered_ = false;
    core_->oracle().End(update_, read_version_);
  }
  PendingMap().swap(pending_);
  pending_bytes_ = 0;
  // clear() would keep the vector's capacity for as long as the ended transaction object lives;
  // the swap gives it back.
  std::vector<uint64_t>().swap(reads_);
  core_->Unregister(this);
}

void TxnState::MarkRead(std::string_view key) {
  if (!update_) return;
  uint64_t fp = KeyFingerprint(key);
  // A cheap filter for immediate repeats only: reading a, a, b, a records a, b, a, and the commit
  // removes the rest.
  if (have_last_read_ && fp == last_read_) return;
  if (!pending_.empty() && pending_.find(key) != pending_.end()) return;
  reads_.push_back(fp);
  last_read_ = fp;
  have_last_read_ = true;
}

base::Result<std::optional<Entry>> TxnState::GetLocked(std::string_view key) {
  if (auto err = CheckOpen(); !err.ok()) return err;
  if (auto err = core_->CheckKey(key); !err.ok()) return err;
  if (update_) {
    auto it = pending_.find(key);
    if (it != pending_.end()) {
      const PendingWrite& p = it->second;
      // A pending deletion or expired write settles the lookup; falling through would bring back
      // the older committed value.
      if (p.deleted || (p.expires_at != 0 && p.expires_at <= core_->Now())) {
        return std::optional<Entry>();
      }
      return std::optional<Entry>(
          Entry{p.value, read_version_, p.expires_at, p.meta, p.discard_earlier_versions});
    }
    // Recorded before the lookup, so a key that turns out to be missing still takes part in
    // conflict checks.
    MarkRead(key);
  }
  // Created by the first lookup that needs it and reused afterwards, which works because the
  // snapshot never changes.
  if (!point_iter_) {
    rocksdb::ReadOptions ro;
    ro.snapshot = snapshot_;
    // Prefix mode over user keys: files whose bloom filter rules the key
    // out are skipped, as a plain Get would.
    ro.prefix_same_as_start = true;
    point_iter_.reset(core_->NewDataIterator(ro));
  }
  seek_buf_.clear();
  // Versions of a key sort newest first, so the seek lands on the newest one the transaction may
  // see: with versions 5, 3 and 1 and read version 4, it lands on 3.
  AppendInternalKey(&seek_buf_, key, read_version_);
  point_iter_->Seek(seek_buf_);
  if (!point_iter_->Valid()) {
    if (!point_iter_->status().ok()) return FromRocks("get", point_iter_->status());
    return std::optional<Entry>();
  }
  rocksdb::Slice found = point_iter_->key();
  // Landing on another key means this one has no version at or below the read version.
  if (UserKeyOf({found.data(), found.size()}) != key) return std::optional<Entry>();
  rocksdb::Slice raw = point_iter_->value();
  StoredValue stored;
  if (!ParseStoredValue({raw.data(), raw.size()}, &stored)) {
    return KvError("get: a stored entry is damaged");
  }
  if (stored.deleted || stored.ExpiredAt(core_->Now())) return std::optional<Entry>();
  return std::optional<Entry>(Entry{std::string(stored.value), VersionOf({found.data(), found.size()}),
                                    stored.expires_at, stored.meta,
                                    stored.discard_earlier_versions});
}

// Changes nothing until all checks have passed, so a refused write leaves an earlier pending write
// of the same key as it was.
base::Error TxnState::WriteLocked(std::string_view key, std::string_view value,
                                  const EntryOptions& options, bool deleted) {
  if (auto err = CheckOpen(); !err.ok()) return err;
  if (!update_) return KvError(kReadOnlyTxnText);
  if (core_->options().read_only) return KvError(kReadOnlyDbText);
  if (auto err = core_->CheckKey(key); !err.ok()) return err;
  const Limits& limits = core_->options().limits;
  if (value.size() > limits.max_value_size) {
    return base::Error::Uncoded(base::Sprintf("value too large: %zu bytes, at most %zu",
                                              value.size(), limits.max_value_size));
  }
  auto it = pending_.find(key);
  // A replaced write gives back its key and value bytes before the new ones count: key ab going
  // from a 10-byte to a 4-byte value takes off 12 and adds 6.
  size_t old_bytes = it != pending_.end() ? it->first.size() + it->second.value.size() : 0;
  size_t entries = pending_.size() + (it == pending_.end() ? 1 : 0);
  size_t bytes = pending_bytes_ - old_bytes + key.size() + value.size();
  if (entries > limits.max_txn_entries || bytes > limits.max_txn_bytes) {
    return base::Error::Uncoded(base::Sprintf(
        "transaction too large: at most %zu entries and %zu bytes of keys and values",
        limits.max_txn_entries, limits.max_txn_bytes));
  }
  if (it == pending_.end()) it = pending_.emplace(std::string(key), PendingWrite{}).first;
  PendingWrite& p = it->second;
  p.value.assign(value.data(), value.size());
  p.expires_at = deleted ? 0 : options.expires_at;
  p.meta = deleted ? 0 : options.meta;
  p.deleted = deleted;
  p.discard_earlier_versions = !deleted && options.discard_earlier_versions;
  pending_bytes_ = bytes;
  return {};
}

base::Error TxnState::CommitLocked() {
  if (auto err = CheckOpen(); !err.ok()) return err;
  // Committing would end the transaction and release the snapshot under the running walker.
  if (scanning_ > 0) return KvError("commit refused: a scan of this transaction is running");
  if (!update_ || pending_.empty()) {
    EndLocked(false);
    return {};
  }
  // Sorting brings equal fingerprints together, which std::unique needs to drop them.
  std::sort(reads_.begin(), reads_.end());
  reads_.erase(std::unique(reads_.begin(), reads_.end()), reads_.end());
  CommitRequest request;
  request.read_version = read_version_;
  // The request borrows reads_ and pending_ by pointer, so both must stay untouched until the
  // oracle returns.
  request.reads = &reads_;
  request.writes.reserve(pending_.size());
  for (const auto& [key, p] : pending_) request.writes.push_back(KeyFingerprint(key));
  request.payload = &pending_;
  core_->oracle().Commit(&request);
  registered_ = false;
  // Ends the transaction before the outcome is examined, so a conflict or a failed write ends it
  // too.
  EndLocked(false);
  // Version 0 marks a conflict and is tested first, so the status is consulted only for a commit
  // that was given a version.
  if (request.version == 0) return KvError(kConflictText);
  if (!request.status.ok()) return FromRocks("commit", request.status);
  return {};
}

}  // namespace mirvanta::kv
