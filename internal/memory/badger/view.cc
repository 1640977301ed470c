/*
 * Turns calls on a view into calls on one kv transaction and turns that layer's results and errors
 * into the memory layer's cells and refusals. Reads, writes and scans first pass CheckUsable, then
 * run on txn_, and what fails there goes through Passed, which accounts for a store that closed
 * meanwhile. Both scans feed the entries of the walk to a ScanRun, which drives the consumer, and
 * keep the consumer's failures apart from the walk's own. Discard sets a flag that the scans test
 * before they start.
 */
#include "internal/memory/badger/view.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/kv/errors.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/consumers.h"
#include "internal/memory/selectors.h"

namespace mirvanta::badger {

namespace {

// Counts the scans now running on this thread, so a scan started from within a consumer's callback
// brings it to 2.
thread_local int tl_view_scan_depth = 0;

// The destructor does the decrement, so the count also falls back when a callback throws.
struct ScanDepthScope {
  ScanDepthScope() { ++tl_view_scan_depth; }
  ~ScanDepthScope() { --tl_view_scan_depth; }
};

base::Error NeverOpened() {
  return base::Error::Refuse(base::Misuse::Missing, "view was never opened");
}

base::Error Ended() { return base::Error::Refuse(base::Misuse::BadValue, "view has ended"); }

}  // namespace

int ViewScanDepth() { return tl_view_scan_depth; }

View::View(std::shared_ptr<Memory> store, std::unique_ptr<kv::Txn> txn,
           std::shared_ptr<api::Session> session)
    : store_(std::move(store)), txn_(std::move(txn)), session_(std::move(session)) {}

View::~View() = default;

base::Error View::CheckUsable() const {
  // This test comes first, so that store_ is dereferenced only for a view that has a transaction.
  if (txn_ == nullptr) return NeverOpened();
  if (store_->closed()) return ClosedRefusal();
  return base::Error();
}

// The store can close after CheckUsable has passed; the layer's closed-or-ended error is then
// replaced by the closed refusal. Every other error, and success, goes through unchanged.
base::Error View::Passed(base::Error err) const {
  if (!err.ok() && store_->closed() && kv::IsClosedOrEnded(err)) return ClosedRefusal();
  return err;
}

base::Result<memory::Cell> View::Get(const std::shared_ptr<base::Context>& /*ctx*/,
                                     const memory::Bytes& key) {
  if (base::Error err = CheckUsable(); !err.ok()) return err;
  auto got = key.Read([this](std::string_view k) { return txn_->Get(k); });
  if (!got.ok()) {
    base::Error err = Passed(got.error());
    if (err.misuse() != base::Misuse::None) return err;
    if (kv::IsClosedOrEnded(err)) return Ended();
    return base::Error::New(base::Code::Internal, "Get: " + err.Text());
  }
  // An absent key is no error: the caller gets a default cell.
  if (!got->has_value()) return memory::Cell();
  kv::Entry& entry = **got;
  // The value is moved out of the entry, which got owns and which isn't read again.
  return memory::Cell(key, memory::Bytes::Own(std::move(entry.value)), entry.version,
                      entry.expires_at, entry.meta);
}

base::Result<bool> View::KeyExists(const std::shared_ptr<base::Context>& ctx,
                                   const memory::Bytes& key) {
  if (base::Error err = CheckUsable(); !err.ok()) return err;
  auto found = key.Read([this](std::string_view k) { return txn_->Exists(k); });
  if (found.ok()) return *found;
  base::Error err = Passed(found.error());
  if (err.misuse() != base::Misuse::None) return err;
  if (kv::IsClosedOrEnded(err)) return Ended();
  // Other failures are logged and answered with false, so false alone doesn't prove that the key
  // is absent.
  base::ExtractLogger(ctx)->Error("unexpected error found", {{"error", err.Text()}});
  return false;
}

namespace {

// Hands a live entry of the walk to the scan protocol; a failure there is
// the consumer's, marked in *callee_failed.
base::Error OfferEntry(memory::ScanRun& run, const kv::EntryView& e, bool* stop,
                       bool* callee_failed) {
  // Deleted and expired entries are passed over even when all versions are walked, and the
  // consumer never hears of them.
  if (e.deleted || e.expired) return base::Error();
  base::Error offered =
      run.Offer(memory::ScanEntry{e.key, e.value, e.version, e.expires_at, e.meta}, stop);
  *callee_failed = !offered.ok();
  return offered;
}

}  // namespace

base::Error View::ScanFailure(base::Error err, bool callee_failed) const {
  // A consumer may return a closed or ended error of its own, from another view for instance; it
  // must not be reworded as the end of this one.
  if (callee_failed) return err;
  err = Passed(err);
  if (err.misuse() == base::Misuse::None && kv::IsClosedOrEnded(err)) return Ended();
  return err;
}

base::Error View::Scan(const std::shared_ptr<base::Context>& ctx,
                       const memory::RowColumnSelector& rcs, memory::VersionSelector* vs,
                       memory::CellConsumer& cs) {
  if (base::Error err = CheckUsable(); !err.ok()) return err;
  if (discarded_.load(std::memory_order_acquire)) return Ended();
  memory::ScanRun run(ctx, *this, rcs, vs, cs);
  std::string prefix = rcs.Prefix().ToString();
  std::string start = rcs.Start().ToString();
  kv::IteratorOptions options;
  options.prefix = prefix;
  // A version selector has to see the versions to choose among them; without one the walk doesn't
  // ask for all of them.
  options.all_versions = vs != nullptr;
  options.values = run.ValueNeeded();
  options.prefetch = run.ValueNeeded() && rcs.Continuous();
  // A failure of Reset or Consume is the scan's result as it stands; only
  // the walk's own failures are looked at here.
  bool callee_failed = false;
  base::Error err;
  {
    ScanDepthScope depth;
    err = txn_->Scan(options, start, [&](const kv::EntryView& e, bool* stop) {
      return OfferEntry(run, e, stop, &callee_failed);
    });
  }
  if (!err.ok()) return ScanFailure(std::move(err), callee_failed);
  return run.Finish();
}

base::Error View::ScanPrefixes(const std::shared_ptr<base::Context>& ctx,
                               std::span<const memory::Bytes> prefixes,
                               const std::function<base::Error(size_t)>& begin,
                               memory::CellConsumer& cs) {
  if (base::Error err = CheckUsable(); !err.ok()) return err;
  if (discarded_.load(std::memory_order_acquire)) return Ended();
  // Needed before front() and back() below, which are undefined on an empty vector.
  if (prefixes.empty()) return base::Error();
  std::vector<std::string> keys;
  keys.reserve(prefixes.size());
  for (const memory::Bytes& p : prefixes) keys.push_back(p.ToString());
  // The walk covers what the first and the last prefix share, and so every
  // prefix between them.
  const std::string& first = keys.front();
  const std::string& last = keys.back();
  // For "row1a" and "row2" the common length is 3 and the walk covers "row". This relies on sorted
  // prefixes: one outside the range of first and last might not share those bytes.
  const auto common = static_cast<size_t>(
      std::mismatch(first.begin(), first.end(), last.begin(), last.end()).first - first.begin());
  // These views point into keys, which must stay unchanged until the walk is over.
  std::vector<std::string_view> views(keys.begin(), keys.end());
  kv::IteratorOptions options;
  options.prefix = std::string_view(first).substr(0, common);
  options.values = cs.ValueNeeded();
  // Each prefix gets the scan protocol of a scan of its own.
  std::optional<memory::PrefixSelector> selector;
  std::optional<memory::ScanRun> run;
  bool callee_failed = false;
  base::Error err;
  {
    ScanDepthScope depth;
    err = txn_->ScanPrefixes(
        options, views,
        [&](size_t i) {
          // The old run was built on *selector, so it goes before emplace destroys that selector.
          run.reset();
          selector.emplace(prefixes[i]);
          run.emplace(ctx, *this, *selector, nullptr, cs);
          // An empty begin is allowed and counts as success; calling it would throw.
          base::Error started = begin ? begin(i) : base::Error();
          callee_failed = !started.ok();
          return started;
        },
        [&](const kv::EntryView& e, bool* stop) {
          return OfferEntry(*run, e, stop, &callee_failed);
        });
  }
  // The runs have no version selector, so that they have nothing to finish.
  return err.ok() ? base::Error() : ScanFailure(std::move(err), callee_failed);
}

base::Error View::Set(const std::shared_ptr<base::Context>& /*ctx*/, const memory::Cell& c,
                      bool discard_earlier_versions) {
  if (base::Error err = CheckUsable(); !err.ok()) return err;
  kv::EntryOptions options;
  options.expires_at = c.expiration;
  options.meta = c.meta;
  options.discard_earlier_versions = discard_earlier_versions;
  // The layer copies both, so the caller's bytes may change right after.
  return Passed(c.key.Read([&](std::string_view k) {
    // The calls are nested so that the key and value views are both valid while Set runs.
    return c.value.Read([&](std::string_view v) { return txn_->Set(k, v, options); });
  }));
}

base::Error View::Delete(const std::shared_ptr<base::Context>& /*ctx*/, const memory::Bytes& key) {
  if (base::Error err = CheckUsable(); !err.ok()) return err;
  return Passed(key.Read([this](std::string_view k) { return txn_->Delete(k); }));
}

base::Error View::Commit(uint64_t /*ts*/) {
  if (base::Error err = CheckUsable(); !err.ok()) return err;
  return Passed(txn_->Commit());
}

void View::Discard() {
  if (txn_ == nullptr) return;
  // The flag is set before the transaction is discarded, so a scan that starts during the discard
  // can already see it. txn_ stays non-null, so later calls don't report a view that was never
  // opened.
  discarded_.store(true, std::memory_order_release);
  txn_->Discard();
}

std::shared_ptr<memory::Substrate> View::Host() { return store_; }

}  // namespace mirvanta::badger
