#include "internal/kv/walker.h"

#include "internal/kv/core.h"
#include "internal/kv/errors.h"
#include "internal/kv/internal_key.h"

namespace mirvanta::kv {

namespace {

// The smallest byte string greater than every string that begins with
// `prefix`; empty when there is none (an empty or all-0xff prefix).
std::string PrefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<uint8_t>(s.back()) == 0xff) s.pop_back();
  if (!s.empty()) s.back() = static_cast<char>(static_cast<uint8_t>(s.back()) + 1);
  return s;
}

// After this many steps within one key, jump over its remaining versions
// with a seek instead.
constexpr int kStepsBeforeSeek = 4;

}  // namespace

Walker::Walker(TxnState* txn, const IteratorOptions& options)
    : txn_(txn),
      prefix_(options.prefix),
      all_versions_(options.all_versions),
      values_(options.values) {
  rocksdb::ReadOptions ro;
  ro.snapshot = txn->snapshot_;
  ro.total_order_seek = true;
  if (options.prefetch) ro.readahead_size = size_t{2} << 20;
  std::string successor = PrefixSuccessor(prefix_);
  if (!successor.empty()) {
    // Every version of every key below the successor sorts before the
    // successor's newest possible version.
    AppendInternalKey(&upper_, successor, UINT64_MAX);
    upper_slice_ = rocksdb::Slice(upper_);
    ro.iterate_upper_bound = &upper_slice_;
  }
  it_.reset(txn->core_->NewDataIterator(ro));
  pit_ = txn->pending_.end();
}

Walker::~Walker() = default;

bool Walker::InPrefix(std::string_view key) const {
  return key.size() >= prefix_.size() && key.compare(0, prefix_.size(), prefix_) == 0;
}

bool Walker::Expired(uint64_t expires_at) {
  if (expires_at == 0) return false;
  if (!have_now_) {
    now_ = txn_->core_->Now();
    have_now_ = true;
  }
  return expires_at <= now_;
}

void Walker::Fail(base::Error err) {
  status_ = std::move(err);
  valid_ = false;
  side_ = Side::kNone;
}

void Walker::Seek(std::string_view start) {
  sought_ = true;
  status_ = {};
  have_now_ = false;
  std::string target(start.empty() ? std::string_view(prefix_) : start);
  std::string ikey;
  AppendInternalKey(&ikey, target, txn_->read_version_);
  it_->Seek(ikey);
  SettleDb();
  pit_ = txn_->pending_.lower_bound(target);
  Settle();
}

void Walker::SeekPrefix(std::string_view prefix) {
  // The RocksDB side stands on the first key after the last prefix's keys
  // (or at the end): every key before it was under that prefix, so where
  // it stands at or after `prefix` is where a seek would take it.
  const bool ahead = sought_ && status_.ok() &&
                     (db_ == DbState::kDone || (db_ == DbState::kOut && db_key_ >= prefix));
  prefix_.assign(prefix);
  if (!ahead) {
    Seek({});
    return;
  }
  have_now_ = false;
  if (db_ == DbState::kOut) SettleDb();
  pit_ = txn_->pending_.lower_bound(prefix);
  Settle();
}

// Brings the RocksDB side to its next candidate: the first entry at or
// after the iterator that the walk may offer.
void Walker::SettleDb() {
  const uint64_t rv = txn_->read_version_;
  while (it_->Valid()) {
    rocksdb::Slice k = it_->key();
    std::string_view ikey(k.data(), k.size());
    std::string_view user_key = UserKeyOf(ikey);
    if (!InPrefix(user_key)) {
      db_ = DbState::kOut;
      db_key_ = user_key;
      return;
    }
    uint64_t version = VersionOf(ikey);
    if (version > rv) {
      // Committed after this transaction began: not in its view, but the
      // key was visited.
      txn_->MarkRead(user_key);
      it_->Next();
      continue;
    }
    rocksdb::Slice raw = it_->value();
    StoredValue stored;
    if (!ParseStoredValue({raw.data(), raw.size()}, &stored)) {
      db_ = DbState::kDone;
      Fail(KvError("scan: a stored entry is damaged"));
      return;
    }
    if (!all_versions_ && (stored.deleted || Expired(stored.expires_at))) {
      txn_->MarkRead(user_key);
      SkipDbKey();
      continue;
    }
    db_ = DbState::kAt;
    db_key_ = user_key;
    db_version_ = version;
    db_value_ = stored;
    return;
  }
  db_ = DbState::kDone;
  if (!it_->status().ok()) Fail(FromRocks("scan", it_->status()));
}

// Moves the RocksDB iterator past every version of the key it stands on.
void Walker::SkipDbKey() {
  rocksdb::Slice k = it_->key();
  skip_.assign(k.data(), k.size() - kVersionSize);
  for (int i = 0; i < kStepsBeforeSeek; ++i) {
    it_->Next();
    if (!it_->Valid()) return;
    rocksdb::Slice n = it_->key();
    if (UserKeyOf({n.data(), n.size()}) != skip_) return;
  }
  std::string past;
  AppendInternalKey(&past, skip_, 0);
  it_->Seek(past);
}

// Picks the next entry to offer from the two sides.
void Walker::Settle() {
  valid_ = false;
  side_ = Side::kNone;
  if (!status_.ok()) return;
  const PendingMap& pending = txn_->pending_;
  for (;;) {
    bool have_p = pit_ != pending.end();
    bool have_d = db_ != DbState::kDone;
    if (!have_p && !have_d) return;
    int order;  // <0: pending first, >0: RocksDB first, 0: same key
    if (!have_d) {
      order = -1;
    } else if (!have_p) {
      order = 1;
    } else {
      order = std::string_view(pit_->first).compare(db_key_);
    }
    std::string_view first = order <= 0 ? std::string_view(pit_->first) : db_key_;
    if (!InPrefix(first)) return;  // the walk ends at the first key outside the prefix
    if (order > 0) {
      side_ = Side::kDb;
      txn_->MarkRead(db_key_);
      break;
    }
    const PendingWrite& p = pit_->second;
    if (all_versions_) {
      side_ = Side::kPending;
      break;
    }
    if (order == 0) {
      // The pending write replaces the committed versions.
      SkipDbKey();
      SettleDb();
      if (!status_.ok()) return;
    }
    if (p.deleted || Expired(p.expires_at)) {
      ++pit_;
      continue;
    }
    side_ = Side::kPending;
    break;
  }
  valid_ = true;
  entry_ = EntryView{};
  if (side_ == Side::kDb) {
    entry_.key = db_key_;
    if (values_) entry_.value = db_value_.value;
    entry_.version = db_version_;
    entry_.expires_at = db_value_.expires_at;
    entry_.meta = db_value_.meta;
    entry_.deleted = db_value_.deleted;
    entry_.expired = Expired(db_value_.expires_at);
    entry_.discard_earlier_versions = db_value_.discard_earlier_versions;
  } else {
    const PendingWrite& p = pit_->second;
    entry_.key = pit_->first;
    if (values_) entry_.value = p.value;
    entry_.version = txn_->read_version_;
    entry_.expires_at = p.expires_at;
    entry_.meta = p.meta;
    entry_.deleted = p.deleted;
    entry_.expired = Expired(p.expires_at);
    entry_.discard_earlier_versions = p.discard_earlier_versions;
    entry_.pending = true;
  }
}

void Walker::Next() {
  if (!valid_) return;
  if (side_ == Side::kPending) {
    ++pit_;
  } else if (all_versions_) {
    it_->Next();
    SettleDb();
  } else {
    SkipDbKey();
    SettleDb();
  }
  Settle();
}

}  // namespace mirvanta::kv
