#include "internal/memory/index_session.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/memory/index_records.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;

// Entries a slot's record has room for when it is first used.
constexpr size_t kFirstRecordEntries = 8;

// One bit per possible 16-bit hint: 8 KiB.
class SeenSet {
 public:
  // True when `hint` was seen before in this iteration; marks it seen.
  bool TestAndSet(uint32_t hint) {
    uint64_t& word = words_[hint >> 6];
    const uint64_t bit = uint64_t{1} << (hint & 63);
    if (word & bit) return true;
    if (word == 0) touched_.push_back(hint >> 6);
    word |= bit;
    return false;
  }

  // Clears the words this iteration set, and nothing else.
  void Clear() {
    for (uint32_t w : touched_) words_[w] = 0;
    touched_.clear();
  }

  const void* owner = nullptr;  // the index iterating with this set

 private:
  std::array<uint64_t, (uint32_t{1} << 16) / 64> words_{};
  std::vector<uint32_t> touched_;  // indexes of the words that are not 0
};

// The seen-sets of one thread, one per nesting depth of iterations: a
// callback may iterate another index, which then takes the next set. Sets
// are made once per thread and depth and reused by every later iteration.
struct SeenSetStack {
  std::vector<std::unique_ptr<SeenSet>> sets;
  size_t depth = 0;  // sets[0..depth) are in use

  bool Iterating(const void* index) const {
    for (size_t i = 0; i < depth; ++i) {
      if (sets[i]->owner == index) return true;
    }
    return false;
  }
};

thread_local SeenSetStack seen_sets;

// Takes the thread's next seen-set for one iteration and gives it back clear.
class SeenSetScope {
 public:
  explicit SeenSetScope(const void* index) {
    if (seen_sets.depth == seen_sets.sets.size()) {
      seen_sets.sets.push_back(std::make_unique<SeenSet>());
    }
    set_ = seen_sets.sets[seen_sets.depth++].get();
    set_->owner = index;
  }
  ~SeenSetScope() {
    set_->Clear();
    set_->owner = nullptr;
    --seen_sets.depth;
  }
  SeenSetScope(const SeenSetScope&) = delete;
  SeenSetScope& operator=(const SeenSetScope&) = delete;

  SeenSet& set() { return *set_; }

 private:
  SeenSet* set_;
};

Error Reentered(const char* what) {
  return Error::Refuse(
      base::Misuse::BadValue,
      base::Sprintf("%s of a session index from a callback of its own iteration", what));
}

Error Misaligned(uint32_t slot, size_t length, int64_t stride) {
  return Error::Newf(Code::FailedPrecondition,
                     "index record of slot %u has %zu bytes, not a multiple of the stride %lld",
                     slot, length, static_cast<long long>(stride));
}

// Reports each distinct hint of one record kept as bytes, read with `layout`.
Error IterateRecord(const std::shared_ptr<base::Context>& ctx, const void* index, uint32_t slot,
                    std::span<const uint8_t> record, const IndexEntryLayout& layout,
                    const IndexEntryCallback& cb) {
  if (record.empty()) return Error();
  if (record.size() % static_cast<size_t>(layout.Stride) != 0) {
    return Misaligned(slot, record.size(), layout.Stride);
  }
  SeenSetScope scope(index);
  SeenSet& seen = scope.set();
  if (layout.BareHints()) {
    for (size_t pt = 0; pt + 1 < record.size(); pt += 2) {
      const uint32_t hint = (uint32_t{record[pt]} << 8) | record[pt + 1];
      if (seen.TestAndSet(hint)) continue;
      if (Error err = cb(ctx, hint, std::string_view()); !err.ok()) return err;
    }
    return Error();
  }
  for (size_t pt = 0; pt < record.size(); pt += static_cast<size_t>(layout.Stride)) {
    base::Result<IndexEntry> entry = layout.LoadFrom(record, static_cast<int64_t>(pt));
    if (!entry.ok()) return entry.error();
    const uint32_t hint = entry->Hint();
    if (seen.TestAndSet(hint)) continue;
    const std::string debug = entry->Debug();
    if (Error err = cb(ctx, hint, debug); !err.ok()) return err;
  }
  return Error();
}

// The index keeps its entries as bare hints (HintRecords) for as long as
// every impression used the 2-byte layout, which is what the records'
// bytes would be. The first impression under another layout turns every
// record into bytes (IndexRecords), which from then on are appended to and
// read exactly as the layout in force says, mismatches refused. Readers
// under another layout see a compact record as the bytes it stands for.
class SessionIndex final : public AssociativeIndex {
 public:
  explicit SessionIndex(std::shared_ptr<const api::IndexOpt> opt) : opt_(std::move(opt)) {}

  Error Impress(const std::shared_ptr<base::Context>& ctx, uint32_t slot, uint64_t domain,
                uint64_t target, std::string_view debug) override {
    const IndexImpression one{slot, target, debug};
    return ImpressAll(ctx, domain, std::span<const IndexImpression>(&one, 1));
  }

  Error ImpressAll(const std::shared_ptr<base::Context>&, uint64_t,
                   std::span<const IndexImpression> batch) override {
    if (batch.empty()) return Error();
    // The write lock would wait forever for this thread's own read lock.
    if (seen_sets.Iterating(this)) return Reentered("Impress");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    const bool bare = layout.BareEntries();

    std::unique_lock lock(mu_);
    if (bare && compact_) {
      for (const IndexImpression& e : batch) {
        hints_.Append(e.slot, static_cast<uint16_t>(e.target >> 48));
      }
      return Error();
    }
    if (compact_) ToBytes();
    const auto stride = static_cast<size_t>(layout.Stride);
    for (const IndexImpression& e : batch) {
      std::vector<uint8_t>& record = records_.Open(e.slot, stride * kFirstRecordEntries);
      if (record.size() % stride != 0) return Misaligned(e.slot, record.size(), layout.Stride);
      layout.New(e.target, e.debug).AppendTo(&record);
    }
    return Error();
  }

  memory::IndexEntryPrototype IndexEntryPrototype() const override {
    return *IndexEntryPrototype16();
  }

  std::shared_ptr<const api::IndexOpt> IndexOpt() const override { return opt_; }

  Error Iterate(const std::shared_ptr<base::Context>& ctx, uint32_t slot,
                const IndexEntryCallback& cb) const override {
    if (seen_sets.Iterating(this)) return Reentered("Iterate");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;

    std::shared_lock lock(mu_);
    if (!compact_) return IterateRecord(ctx, this, slot, records_.Find(slot), layout, cb);
    if (!layout.BareHints()) {
      std::vector<uint8_t> record;
      hints_.ForEach(slot, [&record](uint16_t h) {
        record.push_back(static_cast<uint8_t>(h >> 8));
        record.push_back(static_cast<uint8_t>(h));
      });
      return IterateRecord(ctx, this, slot, record, layout, cb);
    }
    SeenSetScope scope(this);
    SeenSet& seen = scope.set();
    Error err;
    hints_.ForEach(slot, [&](uint16_t h) {
      if (!err.ok() || seen.TestAndSet(h)) return;
      err = cb(ctx, h, std::string_view());
    });
    return err;
  }

  Error CountHints(const std::shared_ptr<base::Context>& ctx, std::span<const uint32_t> slots,
                   std::span<uint32_t> counts, std::vector<uint16_t>* touched) const override {
    if (seen_sets.Iterating(this)) return Reentered("Iterate");
    const IndexEntryLayout layout = IndexEntryPrototype16()->Load();
    if (Error err = layout.Check(); !err.ok()) return err;
    {
      std::shared_lock lock(mu_);
      if (compact_ && layout.BareHints() && counts.size() >= kHintCount) {
        SeenSetScope scope(this);
        SeenSet& seen = scope.set();
        uint32_t* c = counts.data();
        for (uint32_t slot : slots) {
          hints_.ForEach(slot, [&](uint16_t h) {
            if (seen.TestAndSet(h)) return;
            if (c[h]++ == 0) touched->push_back(h);
          });
          seen.Clear();
        }
        return Error();
      }
    }
    return AssociativeIndex::CountHints(ctx, slots, counts, touched);
  }

  size_t HeapBytes() const {
    std::shared_lock lock(mu_);
    return hints_.HeapBytes();
  }

 private:
  static constexpr size_t kHintCount = size_t{1} << 16;

  // Turns the compact records into bytes; under the write lock.
  void ToBytes() {
    hints_.ForAll([this](uint32_t slot, uint16_t h) {
      std::vector<uint8_t>& record = records_.Open(slot, 2 * kFirstRecordEntries);
      record.push_back(static_cast<uint8_t>(h >> 8));
      record.push_back(static_cast<uint8_t>(h));
    });
    hints_.Clear();
    compact_ = false;
  }

  const std::shared_ptr<const api::IndexOpt> opt_;
  mutable std::shared_mutex mu_;
  bool compact_ = true;  // guarded by mu_
  HintRecords hints_;    // guarded by mu_, used while compact_
  IndexRecords records_;  // guarded by mu_, used once !compact_
};

}  // namespace

base::Result<std::shared_ptr<AssociativeIndex>> NewSessionIndex(
    const std::shared_ptr<base::Context>&, const api::IndexOpt* opt) {
  if (opt == nullptr) return Error::Refuse(base::Misuse::Missing, "no index options");
  if (opt->hint() != "session") return Error::New(Code::FailedPrecondition, "hint mismatch?");
  return std::shared_ptr<AssociativeIndex>(
      std::make_shared<SessionIndex>(std::make_shared<const api::IndexOpt>(*opt)));
}

size_t SessionIndexHeapBytes(const AssociativeIndex& index) {
  const auto* session = dynamic_cast<const SessionIndex*>(&index);
  return session == nullptr ? 0 : session->HeapBytes();
}

}  // namespace mirvanta::memory
