/*
 * Decides which of the entries a substrate walks reach a consumer, and scans several prefixes one
 * after another. Offer asks the row selector first and the version selector second, then builds a
 * cell that borrows the entry's bytes; Finish settles the last key. The run remembers whether an
 * in-range cell was seen and which key is still owed a Reset, so entries must come in walk order,
 * with Finish after the last.
 */
#include "internal/memory/substrate.h"

#include "internal/memory/consumers.h"
#include "internal/memory/selectors.h"

namespace mirvanta::memory {

base::Error SubstrateView::ScanPrefixes(const std::shared_ptr<base::Context>& ctx,
                                        std::span<const Bytes> prefixes,
                                        const std::function<base::Error(size_t)>& begin,
                                        CellConsumer& cs) {
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (begin) {
      base::Error err = begin(i);
      if (!err.ok()) return err;
    }
    PrefixSelector selector(prefixes[i]);
    base::Error err = Scan(ctx, selector, nullptr, cs);
    if (!err.ok()) return err;
  }
  return base::Error();
}

ScanRun::ScanRun(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                 const RowColumnSelector& rcs, VersionSelector* vs, CellConsumer& cs)
    : ctx_(ctx), view_(view), rcs_(rcs), vs_(vs), cs_(cs), value_needed_(cs.ValueNeeded()) {}

base::Error ScanRun::Offer(const ScanEntry& entry, bool* stop) {
  *stop = false;
  if (!rcs_.InRange(ctx_, entry.key, entry.meta)) {
    if (in_range_ && rcs_.Continuous()) {
      *stop = true;
      return base::Error();
    }
    in_range_ = false;
    return base::Error();
  }
  if (vs_ != nullptr) {
    if (!has_current_ || entry.key != current_key_) {
      if (has_current_) {
        base::Error err = vs_->Reset(ctx_, current_key_, current_version_);
        if (!err.ok()) return err;
      }
      // Copied, because the entry's bytes end with this call. Versions come newest first, so the
      // first one seen is the newest.
      current_key_.assign(entry.key);
      current_version_ = entry.version;
      has_current_ = true;
    }
    // Set even when Selected refuses the version, so a continuous selector still stops after a key
    // that delivered nothing.
    in_range_ = true;
    if (!vs_->Selected(entry.version)) return base::Error();
  }
  Cell cell(Bytes::Borrow(entry.key),
            value_needed_ ? Bytes::Borrow(entry.value) : Bytes(), entry.version,
            entry.expiration, entry.meta);
  base::Error err = cs_.Consume(ctx_, view_, cell);
  if (!err.ok()) return err;
  in_range_ = true;
  return base::Error();
}

base::Error ScanRun::Finish() {
  if (vs_ != nullptr && has_current_) {
    // Cleared before the call, so a second Finish resets nothing.
    has_current_ = false;
    return vs_->Reset(ctx_, current_key_, current_version_);
  }
  return base::Error();
}

}  // namespace mirvanta::memory
