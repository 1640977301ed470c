/*
 * Turns the public transaction calls into locked operations on a state object that cursors share.
 * Single reads and writes take the state's mutex briefly, while a scan holds it for the whole
 * walk, callbacks included; the mutex is recursive so that a callback can read through the same
 * transaction. A Discard made during a scan only leaves a request, which the outermost scan
 * carries out once its walker is gone.
 */
#include "internal/kv/txn.h"

#include "internal/kv/core.h"
#include "internal/kv/errors.h"
#include "internal/kv/txn_state.h"
#include "internal/kv/walker.h"

namespace mirvanta::kv {

Txn::~Txn() { Discard(); }

// Read without the lock; ending the transaction does not change it.
bool Txn::update() const { return state_->update_; }

uint64_t Txn::read_version() const { return state_->read_version_; }

base::Result<std::optional<Entry>> Txn::Get(std::string_view key) {
  // This extra reference keeps the state and its mutex alive until the guard, declared later and
  // so destroyed first, has unlocked.
  auto state = state_;
  std::lock_guard<std::recursive_mutex> guard(state->mu_);
  return state->GetLocked(key);
}

base::Result<bool> Txn::Exists(std::string_view key) {
  auto state = state_;
  std::lock_guard<std::recursive_mutex> guard(state->mu_);
  // Goes through the full lookup, so a missing key is recorded as read too.
  auto got = state->GetLocked(key);
  if (!got.ok()) return got.error();
  return got->has_value();
}

base::Error Txn::Set(std::string_view key, std::string_view value, const EntryOptions& options) {
  auto state = state_;
  std::lock_guard<std::recursive_mutex> guard(state->mu_);
  return state->WriteLocked(key, value, options, false);
}

base::Error Txn::Delete(std::string_view key) {
  auto state = state_;
  std::lock_guard<std::recursive_mutex> guard(state->mu_);
  return state->WriteLocked(key, {}, {}, true);
}

namespace {

// Runs `walk(walker, &cut_short)` over one walker of the transaction, under
// its lock, as a scan: a Discard from a callback meanwhile takes effect
// when the walk is done, and a walk it cut short fails as ended.
template <typename Walk>
base::Error Walking(const std::shared_ptr<TxnState>& state, const IteratorOptions& options,
                    Walk&& walk) {
  std::lock_guard<std::recursive_mutex> guard(state->mu_);
  if (auto err = state->CheckOpen(); !err.ok()) return err;
  base::Error result;
  bool cut_short = false;
  // A count, not a flag, because a callback may start another scan of the same transaction.
  ++state->scanning_;
  {
    // The inner block destroys the walker before EndLocked can release the snapshot it reads from.
    Walker walker(state.get(), options);
    ++tl_scan_depth;
    result = walk(walker, &cut_short);
    --tl_scan_depth;
  }
  --state->scanning_;
  if (state->scanning_ == 0 && state->discard_requested_) {
    state->EndLocked(false);
    // Only an otherwise successful walk is turned into a failure: a callback's own error is kept,
    // and a walk ended by *stop never sets cut_short.
    if (result.ok() && cut_short) result = KvError(kEndedText);
  }
  return result;
}

// Offers the walker's entries, from where it stands, until `fn` fails or
// stops, or a Discard asks the walk to end.
base::Error Offer(const TxnState& state, Walker& walker, const ScanFunc& fn, bool* cut_short) {
  base::Error result;
  for (; walker.Valid(); walker.Next()) {
    bool stop = false;
    result = fn(walker.entry(), &stop);
    if (!result.ok() || stop) break;
    if (state.discard_requested_) {
      *cut_short = true;
      break;
    }
  }
  // The walker also becomes invalid when a read fails, so its status decides whether the walk
  // really reached the end.
  if (result.ok()) result = walker.status();
  return result;
}

}  // namespace

base::Error Txn::Scan(const IteratorOptions& options, std::string_view start, const ScanFunc& fn) {
  if (!fn) return KvError("scan needs a callback");
  auto state = state_;
  return Walking(state, options, [&](Walker& walker, bool* cut_short) {
    walker.Seek(start);
    return Offer(*state, walker, fn, cut_short);
  });
}

base::Error Txn::ScanPrefixes(const IteratorOptions& options,
                              std::span<const std::string_view> prefixes,
                              const PrefixFunc& begin, const ScanFunc& fn) {
  if (!fn) return KvError("scan needs a callback");
  for (size_t i = 0; i < prefixes.size(); ++i) {
    // Comparing neighbours is enough, since keys under one prefix are contiguous in order: {a, ab}
    // fails as nested, and {a, b, ab} fails because ab sorts before b.
    if (!prefixes[i].starts_with(options.prefix) ||
        (i > 0 && (prefixes[i] <= prefixes[i - 1] || prefixes[i].starts_with(prefixes[i - 1])))) {
      return KvError("scan: prefixes must ascend, apart, under the walk's prefix");
    }
  }
  auto state = state_;
  return Walking(state, options, [&](Walker& walker, bool* cut_short) {
    base::Error result;
    // Offer returns success when a discard cuts it short, so the flag must be tested as well.
    // After a plain *stop neither condition holds, and the next prefix follows.
    for (size_t i = 0; i < prefixes.size() && result.ok() && !*cut_short; ++i) {
      if (begin) {
        result = begin(i);
        if (!result.ok()) break;
      }
      walker.SeekPrefix(prefixes[i]);
      result = Offer(*state, walker, fn, cut_short);
    }
    return result;
  });
}

base::Result<std::unique_ptr<Iterator>> Txn::NewIterator(const IteratorOptions& options) {
  auto state = state_;
  std::lock_guard<std::recursive_mutex> guard(state->mu_);
  if (auto err = state->CheckOpen(); !err.ok()) return err;
  std::unique_ptr<Iterator> it(new Iterator(state, options));
  // The list holds a raw pointer through which EndLocked later writes, so a cursor must leave it
  // before being freed.
  state->cursors_.push_back(it.get());
  return it;
}

base::Error Txn::Commit() {
  auto state = state_;
  std::lock_guard<std::recursive_mutex> guard(state->mu_);
  return state->CommitLocked();
}

void Txn::Discard() {
  auto state = state_;
  std::lock_guard<std::recursive_mutex> guard(state->mu_);
  if (state->scanning_ > 0) {
    state->discard_requested_ = true;
    return;
  }
  state->EndLocked(false);
}

}  // namespace mirvanta::kv
