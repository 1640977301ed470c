// Index entries and their layouts: what an associative index keeps per
// impressed bit, and the two process-wide layout settings.
//
// An entry holds the 16-bit hint of a target (its top 16 bits, which the
// producers make the top of the seed an item is stored under) and, in the
// debug layout, up to 13 bytes of a label:
//
//   2-byte entry:  [hint high] [hint low]
//   16-byte entry: [hint high] [hint low] [n <= 13] [n label bytes] [zeros]
//
// What a caller may rely on:
//  - Entries are small values: making, loading and appending one never
//    allocates beyond the record it is appended to.
//  - LoadFrom reads only inside the record it is given: a position outside
//    it, or a debug entry whose length byte is over 13, is refused.
//  - The two settings `IndexEntryPrototype16` and `IndexEntryPrototype16Debug`
//    are live objects that live as long as the process. Other threads may
//    replace them (or one of their numbers) at any time; a reader takes one
//    consistent copy with Load() and works with that copy for the whole of
//    one operation.
#ifndef MIRVANTA_MEMORY_INDEX_ENTRY_H_
#define MIRVANTA_MEMORY_INDEX_ENTRY_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "internal/memory/bytes.h"

namespace mirvanta::memory {

class IndexEntryPrototype;

// The longest label a debug entry keeps, in bytes.
inline constexpr size_t kIndexEntryDebugMax = 13;

// One entry of a slot's record.
class IndexEntry final : public base::Object {
 public:
  enum class Layout : uint8_t { kHint16, kHint16Debug };

  // The 2-byte entry of `target`.
  static IndexEntry Hint16(uint64_t target);
  // The 16-byte entry of `target` keeping the first 13 bytes of `debug`
  // (cut inside a multi-byte character if need be).
  static IndexEntry Hint16Debug(uint64_t target, std::string_view debug);

  Layout layout() const { return layout_; }
  // The entry's bytes as they are stored: 2 or 16 of them.
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size()}; }
  size_t size() const { return layout_ == Layout::kHint16 ? 2 : 16; }

  // The record with the entry's bytes appended: in place while the record's
  // block has room (headers over that place see them), as Slice::Append does.
  base::Slice<uint8_t> AddTo(base::Slice<uint8_t> record) const;
  // The same, for records kept in a plain vector (the session index's own).
  void AppendTo(std::vector<uint8_t>* record) const;

  // "" for a 2-byte entry; the kept label for a 16-byte entry.
  std::string Debug() const;
  // byte 0 x 256 + byte 1: the target shifted right by 48.
  uint32_t Hint() const { return (uint32_t{bytes_[0]} << 8) | bytes_[1]; }
  // The current value of the setting of the entry's layout.
  IndexEntryPrototype Prototype() const;

 private:
  explicit IndexEntry(Layout layout) : layout_(layout) {}
  Layout layout_;
  std::array<uint8_t, 16> bytes_{};
};

// The numbers and functions of one entry layout: the plain value that one
// operation works with.
struct IndexEntryLayout {
  using NewFunc = IndexEntry (*)(uint64_t target, std::string_view debug);
  using LoadFromFunc = base::Result<IndexEntry> (*)(std::span<const uint8_t> record, int64_t pt);
  using ItemMemoryPrefixFunc = base::Result<Bytes> (*)(uint64_t domain, uint32_t hint);

  // How many top bits of a target an entry keeps as its hint.
  uint8_t TargetTotalBitOffset = 0;
  // Bytes per entry inside a record.
  int64_t Stride = 0;
  // The entry for a target.
  NewFunc New = nullptr;
  // The entry stored at byte position pt of a record.
  LoadFromFunc LoadFrom = nullptr;
  // The item-memory scan prefix of the items behind a hint.
  ItemMemoryPrefixFunc ItemMemoryPrefix = nullptr;

  // Success when an index can write and read records with this layout: all
  // three functions present, 16 hint bits, and a stride equal to the size of
  // the entries New makes. FailedPrecondition saying what is wrong otherwise.
  base::Error Check() const;
  // True when LoadFrom is the 2-byte entry's own loader, so that a reader
  // may take each hint straight from the record's bytes (2 per entry, high
  // byte first) and report no label, exactly as LoadFrom would.
  bool BareHints() const;
  // True when New is the 2-byte entry's own constructor with stride 2, so
  // that an index may keep each entry as its bare hint: the record's bytes
  // are then exactly the hints, high byte first.
  bool BareEntries() const;
};

// An entry layout as a record the module hands out. Each object guards its
// own fields, so a thread may change one while others read it; a zero
// prototype (the default) has both numbers 0 and no functions.
//
// Reads take no lock: a reader copies the fields between two reads of a
// change count that a change makes odd while it writes, and copies again
// in the rare case that a change came between. Changes take a lock among
// themselves.
class IndexEntryPrototype final : public base::Object {
 public:
  IndexEntryPrototype() = default;
  explicit IndexEntryPrototype(const IndexEntryLayout& layout) { Store(layout); }
  IndexEntryPrototype(const IndexEntryPrototype& other) { Store(other.Load()); }
  IndexEntryPrototype& operator=(const IndexEntryPrototype& other) {
    Store(other.Load());
    return *this;
  }

  // One consistent copy of every field.
  IndexEntryLayout Load() const {
    for (;;) {
      const uint64_t before = changes_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        const IndexEntryLayout layout{bits_.load(std::memory_order_relaxed),
                                      stride_.load(std::memory_order_relaxed),
                                      new_.load(std::memory_order_relaxed),
                                      load_from_.load(std::memory_order_relaxed),
                                      prefix_.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (changes_.load(std::memory_order_relaxed) == before) return layout;
      }
      __builtin_ia32_pause();
    }
  }
  // Replaces every field at once, the functions included.
  void Store(const IndexEntryLayout& layout) {
    Change([&] {
      bits_.store(layout.TargetTotalBitOffset, std::memory_order_relaxed);
      stride_.store(layout.Stride, std::memory_order_relaxed);
      new_.store(layout.New, std::memory_order_relaxed);
      load_from_.store(layout.LoadFrom, std::memory_order_relaxed);
      prefix_.store(layout.ItemMemoryPrefix, std::memory_order_relaxed);
    });
  }

  uint8_t TargetTotalBitOffset() const { return Load().TargetTotalBitOffset; }
  void SetTargetTotalBitOffset(uint8_t v) {
    Change([&] { bits_.store(v, std::memory_order_relaxed); });
  }
  int64_t Stride() const { return Load().Stride; }
  void SetStride(int64_t v) {
    Change([&] { stride_.store(v, std::memory_order_relaxed); });
  }

 private:
  // Runs `write` under mu_ with the change count odd.
  template <typename F>
  void Change(F&& write) {
    std::lock_guard lock(mu_);
    const uint64_t n = changes_.load(std::memory_order_relaxed);
    changes_.store(n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    write();
    changes_.store(n + 2, std::memory_order_release);
  }

  std::mutex mu_;  // taken by changes only
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint8_t> bits_{0};
  std::atomic<int64_t> stride_{0};
  std::atomic<IndexEntryLayout::NewFunc> new_{nullptr};
  std::atomic<IndexEntryLayout::LoadFromFunc> load_from_{nullptr};
  std::atomic<IndexEntryLayout::ItemMemoryPrefixFunc> prefix_{nullptr};
};

// The 2-byte layout: {16, 2, the 2-byte entry's functions, itemMemoryPrefix}.
IndexEntryLayout IndexEntry16Layout();
// The 16-byte layout: {16, 16, the 16-byte entry's functions, itemMemoryPrefix}.
IndexEntryLayout IndexEntry16DebugLayout();

// The layout every index uses; the 2-byte layout at load.
const std::shared_ptr<IndexEntryPrototype>& IndexEntryPrototype16();
// The debug layout, used by no index unless copied into IndexEntryPrototype16.
const std::shared_ptr<IndexEntryPrototype>& IndexEntryPrototype16Debug();

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_ENTRY_H_
