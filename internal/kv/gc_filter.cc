/*
 * Decides during compaction which versions may be dropped. The factory gives each compaction a
 * filter with a fixed watermark and time; the filter then walks the entries in key order, newest
 * version first within a key, and remembers what it learned from the newest version at or below
 * the watermark.
 */
#include "internal/kv/gc_filter.h"

#include <string>

#include "internal/kv/internal_key.h"
#include "internal/kv/oracle.h"
#include "internal/kv/stored_value.h"

namespace mirvanta::kv {

namespace {

class GcFilter final : public rocksdb::CompactionFilter {
 public:
  GcFilter(uint64_t watermark, uint64_t now, bool full)
      : watermark_(watermark), now_(now), full_(full) {}

  const char* Name() const override { return "mirvanta.kv.GcFilter"; }

  // RocksDB calls one filter object from one thread, in key order.
  bool Filter(int /*level*/, const rocksdb::Slice& key, const rocksdb::Slice& value,
              std::string* /*new_value*/, bool* /*value_changed*/) const override {
    std::string_view ikey(key.data(), key.size());
    // Too short to hold a version, so it is kept rather than misread.
    if (ikey.size() < kVersionSize) return false;
    std::string_view user_key = UserKeyOf(ikey);
    if (!have_key_ || user_key != key_) {
      key_.assign(user_key.data(), user_key.size());
      have_key_ = true;
      seen_visible_ = false;
      hide_older_ = false;
    }
    // Kept without being marked as seen: with watermark 7, version 8 stays and 7 is the one that
    // decides about 6 and older.
    if (VersionOf(ikey) > watermark_) return false;
    if (seen_visible_) return hide_older_;
    seen_visible_ = true;
    StoredValue stored;
    // An unreadable value is kept, and since hide_older_ is still false, so are the versions
    // behind it.
    if (!ParseStoredValue(std::string_view(value.data(), value.size()), &stored)) return false;
    bool gone = stored.deleted || stored.ExpiredAt(now_);
    hide_older_ = gone || stored.discard_earlier_versions;
    // A partial compaction may not see older versions in other files; dropping the deletion there
    // would bring them back.
    return gone && full_;
  }

 private:
  const uint64_t watermark_;
  const uint64_t now_;
  const bool full_;
  mutable std::string key_;
  // Tells the first call apart from a key that is really empty.
  mutable bool have_key_ = false;
  mutable bool seen_visible_ = false;
  mutable bool hide_older_ = false;
};

class GcFilterFactory final : public rocksdb::CompactionFilterFactory {
 public:
  explicit GcFilterFactory(std::shared_ptr<GcSource> source) : source_(std::move(source)) {}
  const char* Name() const override { return "mirvanta.kv.GcFilterFactory"; }

  std::unique_ptr<rocksdb::CompactionFilter> CreateCompactionFilter(
      const rocksdb::CompactionFilter::Context& context) override {
    const Oracle* oracle = source_->oracle.load(std::memory_order_acquire);
    // Before the oracle exists nothing is known about readers: keep all.
    uint64_t watermark = oracle != nullptr ? oracle->gc_watermark() : 0;
    return std::make_unique<GcFilter>(watermark, source_->clock(), context.is_full_compaction);
  }

 private:
  std::shared_ptr<GcSource> source_;
};

}  // namespace

std::shared_ptr<rocksdb::CompactionFilterFactory> NewGcFilterFactory(
    std::shared_ptr<GcSource> source) {
  return std::make_shared<GcFilterFactory>(std::move(source));
}

}  // namespace mirvanta::kv
