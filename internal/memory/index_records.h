// IndexRecords: the slot map of a session index, from a 32-bit slot to the
// packed record of the entries impressed under it.
//
// One flat open-addressing table (linear probing, power-of-two size, at most
// 3/4 full) whose cells hold the slot and the record's header, so finding a
// slot costs one cache line and appending touches only the record's bytes.
// Records grow by doubling, in place, and are never shrunk or removed. Not
// thread-safe: the index guards it. When an allocation fails (std::bad_alloc
// reaches the caller), every record is as it was.
//
// HintRecords: the same map for records of bare 2-byte hints, kept compact
// for appends and for sparse fills alike. Slots are grouped in pages of 256
// neighbours. A page starts sparse, as one list of (low slot byte, hint)
// pairs in impress order, 3 bytes each, that a read scans 16 pairs at a
// time; once it holds kDensePage entries it turns dense, one record per
// slot, whose first four hints sit in the record itself and the rest in a
// buffer grown by a quarter at a time. Appends allocate only when a buffer
// grows, so the heap holds about 2.25 bytes per hint in dense pages and
// 3.4 in sparse ones, plus a few bytes per page. Not thread-safe either.
// Appends are all or nothing: when an allocation fails, std::bad_alloc
// reaches the caller and every slot holds the hints it held before.
#ifndef MIRVANTA_MEMORY_INDEX_RECORDS_H_
#define MIRVANTA_MEMORY_INDEX_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirvanta::memory {

class IndexRecords {
 public:
  IndexRecords() = default;
  IndexRecords(const IndexRecords&) = delete;
  IndexRecords& operator=(const IndexRecords&) = delete;

  // The record of `slot`; empty when nothing was impressed under it.
  std::span<const uint8_t> Find(uint32_t slot) const;

  // The record of `slot` for appending, made with room for `first_room`
  // bytes when the slot is new.
  std::vector<uint8_t>& Open(uint32_t slot, size_t first_room);
  // Cuts the record of `slot` back to its first `size` bytes, if longer.
  void Truncate(uint32_t slot, size_t size);
  void swap(IndexRecords& other) noexcept;

  // Slots with a record.
  size_t size() const { return used_; }

 private:
  struct Cell {
    uint32_t slot = 0;
    bool used = false;
    std::vector<uint8_t> record;
  };

  size_t Home(uint32_t slot) const;
  void Grow();

  std::vector<Cell> cells_;  // size 0 or a power of two
  size_t used_ = 0;
  int shift_ = 64;  // 64 - log2(cells_.size())
};

class HintRecords {
 public:
  // While one lives on a thread, the buffers that this thread's appends
  // outgrow are kept, and freed when it ends rather than at once. A caller
  // appending under a lock makes one before taking the lock, so that the
  // frees (which may wait for another thread's part of the allocator, the
  // one the buffer came from) happen once the lock is released.
  class DeferredFrees {
   public:
    DeferredFrees();
    ~DeferredFrees();
    DeferredFrees(const DeferredFrees&) = delete;
    DeferredFrees& operator=(const DeferredFrees&) = delete;

   private:
    friend class HintRecords;
    std::vector<void*> buffers_;
    DeferredFrees* outer_;
  };

  // Entries a sparse page holds before it turns dense.
  static constexpr uint32_t kDensePage = 1024;

  HintRecords() = default;
  ~HintRecords();
  HintRecords(const HintRecords&) = delete;
  HintRecords& operator=(const HintRecords&) = delete;

  // Appends `hint` to the record of `slot`.
  void Append(uint32_t slot, uint16_t hint);
  // Append of every (slots[i], hints[i]) in order. The entries are
  // applied page by page (each page's in their order), so that a page's
  // records come in from memory once for all of its entries in the batch:
  // the larger the batch, the fewer misses each entry costs.
  void AppendAll(std::span<const uint32_t> slots, std::span<const uint16_t> hints);

  // f(hint) for every entry of `slot`, in impress order.
  template <typename F>
  void ForEach(uint32_t slot, F&& f) const;

  // The number of entries of `slot`.
  size_t Count(uint32_t slot) const;

  // The hints of `slot` as one array when its page is dense (true, and
  // *out set; empty for a slot without entries); false when the page is
  // sparse, whose hints only ForEach reports.
  bool DenseHints(uint32_t slot, std::span<const uint16_t>* out) const;
  // Starts fetching what a read of `slot` touches first: its record's
  // header, or a sparse page's low bytes.
  void Prefetch(uint32_t slot) const;

  // Every (slot, hint) entry, slot by slot in no fixed slot order, each
  // slot's entries in impress order.
  template <typename F>
  void ForAll(F&& f) const;

  // Drops every record.
  void Clear();
  void swap(HintRecords& other) noexcept;

  // Entries held, and the heap bytes asked for them (allocator overhead
  // not included).
  size_t size() const { return entries_; }
  size_t HeapBytes() const;
  // Pages with entries.
  size_t pages() const { return pages_.size(); }

 private:
  // One dense slot's record: up to 4 hints inline, then a heap buffer.
  struct SlotRecord {
    uint32_t size = 0;
    uint32_t cap = 0;  // 0 while the hints are inline
    union {
      uint16_t inline_hints[4];
      uint16_t* heap;
    };
    SlotRecord() : heap(nullptr) {}
    const uint16_t* data() const { return cap == 0 ? inline_hints : heap; }
  };
  struct Page {
    // Sparse: `size` pairs in one buffer of room for `cap`: the low slot
    // bytes first, then the hints.
    uint8_t* pairs = nullptr;
    uint32_t size = 0;
    uint32_t cap = 0;
    SlotRecord* dense = nullptr;  // 256 records once dense
    const uint16_t* hints() const {
      return reinterpret_cast<const uint16_t*>(pairs + cap + (cap & 1));
    }
  };

  static constexpr uint32_t kPageBits = 8;
  static constexpr uint32_t kPageSlots = uint32_t{1} << kPageBits;
  // Pages below this number are found through a flat table, higher ones
  // (the two largest models only) through a hash map.
  static constexpr uint32_t kFlatPages = uint32_t{1} << 16;

  const Page* FindPage(uint32_t page) const;
  // The index in pages_ of a page that exists.
  size_t PageIndex(uint32_t page) const {
    return static_cast<size_t>(FindPage(page) - pages_.data());
  }
  Page& OpenPage(uint32_t page);
  static void AppendTo(Page& p, uint8_t low, uint16_t hint);
  static void DropLast(Page& p, uint8_t low);
  static void AppendSparse(Page& p, uint8_t low, uint16_t hint);
  static void AppendDense(SlotRecord& r, uint16_t hint);
  static void MakeDense(Page& p);
  // Frees an outgrown buffer, or keeps it for the thread's DeferredFrees.
  static void Retire(void* buffer);
  static void Free(Page& p);
  static void FreeDense(SlotRecord* dense);

  std::vector<uint32_t> flat_;  // page number -> 1 + index in pages_, 0 when none
  std::unordered_map<uint32_t, uint32_t> far_;  // the same for pages >= kFlatPages
  std::vector<Page> pages_;
  std::vector<uint32_t> page_numbers_;  // of pages_, in the same order
  size_t entries_ = 0;
};

inline const HintRecords::Page* HintRecords::FindPage(uint32_t page) const {
  if (page < kFlatPages) {
    if (page >= flat_.size() || flat_[page] == 0) return nullptr;
    return &pages_[flat_[page] - 1];
  }
  auto it = far_.find(page);
  return it == far_.end() || it->second == 0 ? nullptr : &pages_[it->second - 1];
}

template <typename F>
void HintRecords::ForEach(uint32_t slot, F&& f) const {
  const Page* p = FindPage(slot >> kPageBits);
  if (p == nullptr) return;
  const auto low = static_cast<uint8_t>(slot);
  if (p->dense != nullptr) {
    const SlotRecord& r = p->dense[low];
    const uint16_t* h = r.data();
    for (uint32_t i = 0; i < r.size; ++i) f(h[i]);
    return;
  }
  const uint8_t* lows = p->pairs;
  const uint16_t* hints = p->hints();
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(static_cast<char>(low));
  for (; i + 16 <= p->size; i += 16) {
    __m128i block;
    std::memcpy(&block, lows + i, sizeof block);
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, want)));
    while (mask != 0) {
      f(hints[i + static_cast<uint32_t>(__builtin_ctz(mask))]);
      mask &= mask - 1;
    }
  }
#endif
  for (; i < p->size; ++i) {
    if (lows[i] == low) f(hints[i]);
  }
}

inline bool HintRecords::DenseHints(uint32_t slot, std::span<const uint16_t>* out) const {
  const Page* p = FindPage(slot >> kPageBits);
  if (p == nullptr) {
    *out = {};
    return true;
  }
  if (p->dense == nullptr) return false;
  const SlotRecord& r = p->dense[static_cast<uint8_t>(slot)];
  *out = {r.data(), r.size};
  return true;
}

inline void HintRecords::Prefetch(uint32_t slot) const {
  const Page* p = FindPage(slot >> kPageBits);
  if (p == nullptr) return;
  if (p->dense != nullptr) {
    __builtin_prefetch(&p->dense[static_cast<uint8_t>(slot)]);
  } else {
    // The low bytes a scan of the page reads, a cache line at a time.
    for (uint32_t at = 0; at < p->size; at += 64) __builtin_prefetch(p->pairs + at);
  }
}

template <typename F>
void HintRecords::ForAll(F&& f) const {
  for (size_t k = 0; k < pages_.size(); ++k) {
    const uint32_t base = page_numbers_[k] << kPageBits;
    for (uint32_t low = 0; low < kPageSlots; ++low) {
      ForEach(base | low, [&](uint16_t h) { f(base | low, h); });
    }
  }
}

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_RECORDS_H_
