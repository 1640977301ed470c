// HintRecords: the slot map of a session index, from a 32-bit slot to the
// record of the 16-bit units impressed under it, in impress order: bare
// hints for 2-byte entries, eight units (the entry's bytes, high byte
// first) for 16-byte ones. Read without locks; written by one writer per
// shard at a time.
//
// Slots are grouped in pages of 256 neighbours. Each shard finds its first
// 4,096 pages (every page of a vector up to 2^24 bits wide) through a
// directory of chunks of 64 page words, made as pages come and never
// moved, so that pages in slot order have their words side by side; the
// pages beyond through a hash table (open addressing, at most 3/4 full,
// copied whole into one twice the size as it fills). A page starts sparse,
// as one block of (low slot byte, unit) pairs in impress order, 3 bytes
// each, that a read scans 16 pairs at a time, its length in the page word;
// once it holds more than kDensePage units it turns dense, one 8-byte word
// per slot holding up to three units itself, or pointing to a block of its
// own grown by a quarter at a time.
// The heap holds about 2.25 bytes per unit in dense pages and 3.4 in sparse
// ones.
//
// What a caller may rely on:
//  - Reads (ForEach, View, Count, Prefetch) run inside a ReadSection, on
//    any thread, beside writers, and never wait. A read of a slot sees its
//    record as it stood at one moment: whole batches, in impress order.
//  - AppendAll and AppendSorted are called with the writer lock of the
//    shard (ShardOf) of every page they touch held. They append in place
//    where a block has room and publish each block's new length with one
//    release store once the batch's units of it are written; a block that
//    must grow or change form is copied and the copy published. So a batch
//    is whole per slot: readers see all of its units of a slot or none.
//  - What a writer replaces is retired into its shard's limbo and freed by
//    Reclaim once no read that may hold it is under way; readers that stay
//    in a section hold back frees in every index, bounded by what writers
//    replace meanwhile.
//  - AppendAll is all or nothing: every allocation comes before the first
//    change, so when one fails std::bad_alloc reaches the caller and every
//    slot reads as it did. AppendSorted, for batches in slot order, goes a
//    page or slot at a time and says how far it came.
#ifndef MIRVANTA_MEMORY_INDEX_RECORDS_H_
#define MIRVANTA_MEMORY_INDEX_RECORDS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirvanta::memory {

inline constexpr uint32_t kShardBits = 4;
inline constexpr uint32_t kShards = uint32_t{1} << kShardBits;

// Pages (of 256 slots) are dealt to the shards in turn.
inline uint32_t ShardOf(uint32_t slot) { return (slot >> 8) & (kShards - 1); }

class HintRecords {
 public:
  // Units a sparse page holds; the next unit turns it dense.
  static constexpr uint32_t kDensePage = 1024;

  HintRecords();
  ~HintRecords();
  HintRecords(const HintRecords&) = delete;
  HintRecords& operator=(const HintRecords&) = delete;

  // f(unit) for every unit of `slot`, in impress order.
  template <typename F>
  void ForEach(uint32_t slot, F&& f) const;
  // The units of `slot`: a view into the slot's own block when it has one
  // (true); otherwise the units are appended to *gathered and false is
  // returned, *out untouched.
  bool View(uint32_t slot, std::span<const uint16_t>* out, std::vector<uint16_t>* gathered) const;
  // The number of units of `slot`.
  size_t Count(uint32_t slot) const;
  // Starts fetching what a read of `slot` touches first.
  void Prefetch(uint32_t slot) const;

  // Appends the units units[i * width, (i + 1) * width) to the record of
  // slots[i], for every i in order.
  void AppendAll(std::span<const uint32_t> slots, std::span<const uint16_t> units, uint32_t width);
  // Appends units[i] to the record of slots[i], for every i in order, the
  // slots in ascending order (those of a slot in impress order): a page or
  // slot at a time, each published once and whole, so it is not all or
  // nothing. When an allocation fails, std::bad_alloc reaches the caller
  // with *done entries (the whole pages and slots before the one that
  // failed) in, and the rest as they were; otherwise *done is every entry.
  void AppendSorted(std::span<const uint32_t> slots, std::span<const uint16_t> units,
                    size_t* done);
  // Fetches into the caches what AppendAll of `slots` will read and write,
  // without a lock: a writer calls it before it takes the shards' locks, so
  // that it holds them for less. Inside a ReadSection.
  void Warm(std::span<const uint32_t> slots) const;
  // Frees what shard `shard` retired that no read can reach any more, once
  // enough waits (and then at most once per 32 retirements or a
  // millisecond, so that a read held long makes no write pay for it
  // again and again); under that shard's writer lock.
  void Reclaim(uint32_t shard);

  // Units held, and the heap bytes asked for them (blocks retired and not
  // yet freed included, allocator overhead not).
  size_t size() const { return units_.load(std::memory_order_relaxed); }
  size_t HeapBytes() const {
    int64_t sum = 0;
    for (const HeapCount& c : heap_bytes_) sum += c.bytes.load(std::memory_order_relaxed);
    return static_cast<size_t>(sum);
  }
  // Bytes retired and not yet freed.
  size_t RetiredBytes() const { return retired_bytes_.load(std::memory_order_relaxed); }
  // Whether Reclaim(shard) may have work, read without the shard's lock.
  bool MayReclaim(uint32_t shard) const {
    return reclaimable_[shard].load(std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kPageBits = 8;
  static constexpr uint32_t kPageSlots = uint32_t{1} << kPageBits;

  // A dense slot's own block: its length (kept only while the slot word
  // cannot hold it), then room for `cap` units.
  struct UnitBlock {
    uint32_t cap;
    std::atomic<uint32_t> size;
    uint16_t* units() { return reinterpret_cast<uint16_t*>(this + 1); }
    const uint16_t* units() const { return reinterpret_cast<const uint16_t*>(this + 1); }
  };
  // A sparse page: room for `cap` pairs, the low slot bytes first, then
  // the units; the length is in the page word. Its room follows from the
  // length, as for a dense slot's block: it is made with the least room
  // of PairRoom's sequence that holds it. Writers work it out so; `cap`
  // is there for readers, whose scan starts on its line anyway.
  struct PairBlock {
    uint32_t cap;
    uint32_t pad;
    uint8_t* lows() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* lows() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint16_t* units() { return units(cap); }
    const uint16_t* units() const { return units(cap); }
    // The units of a block whose room is known (`room`), without reading
    // the block: a writer that appends to a page touches only where the
    // pairs go.
    uint16_t* units(uint32_t room) {
      return reinterpret_cast<uint16_t*>(lows() + room + (room & 1));
    }
    const uint16_t* units(uint32_t room) const {
      return reinterpret_cast<const uint16_t*>(lows() + room + (room & 1));
    }
  };
  // A dense page's slot words: 0 for no units; with the low bit set, up to
  // three units held in the word (count in bits 1-2, units from bit 16 up);
  // otherwise the slot's UnitBlock in the low 48 bits and its length above
  // them, or kSizeInBlock when the block holds it. A read of a slot so
  // finds where its units are and how many with one load.
  static constexpr uint64_t kBlockBits = (uint64_t{1} << 48) - 1;
  static constexpr uint32_t kSizeInBlock = 0xFFFF;
  static const UnitBlock* BlockOf(uint64_t word) {
    return reinterpret_cast<const UnitBlock*>(word & kBlockBits);
  }
  static UnitBlock* MutableBlockOf(uint64_t word) {
    return reinterpret_cast<UnitBlock*>(word & kBlockBits);
  }
  static uint32_t BlockSize(uint64_t word) {
    const auto n = static_cast<uint32_t>(word >> 48);
    return n == kSizeInBlock ? BlockOf(word)->size.load(std::memory_order_acquire) : n;
  }
  // Publishes `n` units of `b` as the slot's record.
  static void PublishBlock(std::atomic<uint64_t>& at, UnitBlock* b, uint32_t n) {
    if (n >= kSizeInBlock) b->size.store(n, std::memory_order_release);
    at.store(reinterpret_cast<uint64_t>(b) | (uint64_t{n < kSizeInBlock ? n : kSizeInBlock} << 48),
             std::memory_order_release);
  }
  struct DenseSlots {
    std::array<std::atomic<uint64_t>, kPageSlots> words;
  };
  // A page word is 0 for no units, a PairBlock in the low 48 bits and its
  // length above them, or a DenseSlots with the low bit set. It changes in
  // place: a sparse page that takes units in its block publishes its new
  // length with one store.
  static const PairBlock* PairsOf(uintptr_t page) {
    return reinterpret_cast<const PairBlock*>(page & kBlockBits);
  }
  static PairBlock* MutablePairsOf(uintptr_t page) {
    return reinterpret_cast<PairBlock*>(page & kBlockBits);
  }
  static uint32_t PairCount(uintptr_t page) { return static_cast<uint32_t>(page >> 48); }
  static uintptr_t PairWord(PairBlock* b, uint32_t n) {
    return reinterpret_cast<uintptr_t>(b) | (uintptr_t{n} << 48);
  }
  // The directory's part: pages q * 64 to q * 64 + 63 of a shard, counted
  // within the shard.
  static constexpr uint32_t kFlatPages = uint32_t{1} << 16;
  static constexpr uint32_t kChunkBits = 6;
  static constexpr uint32_t kChunkPages = uint32_t{1} << kChunkBits;
  static constexpr uint32_t kChunks = kFlatPages / kShards / kChunkPages;
  struct PageChunk {
    std::array<std::atomic<uintptr_t>, kChunkPages> words{};
  };
  // A shard's pages beyond the directory: cells of (page + 1, or 0 while
  // free; the page word). A cell once taken keeps its page, and a table
  // that fills is copied into a new one, which is published in its place.
  struct PageCell {
    std::atomic<uint32_t> key;
    std::atomic<uintptr_t> word;
  };
  struct PageTable {
    uint32_t cap;    // a power of two
    uint32_t shift;  // 64 - log2(cap)
    uint32_t used;   // written by the shard's writer only
    uint32_t pad;
    PageCell* cells() { return reinterpret_cast<PageCell*>(this + 1); }
    const PageCell* cells() const { return reinterpret_cast<const PageCell*>(this + 1); }
    uint32_t Home(uint32_t page) const {
      return static_cast<uint32_t>((uint64_t{page >> kShardBits} * 0x9E3779B97F4A7C15ull) >>
                                   shift);
    }
  };
  struct Retired {
    void* buffer;
    size_t bytes;
    uint64_t epoch;  // 0 until tagged, once unpublished
  };
  struct Plan;

  uintptr_t PageWord(uint32_t page) const {
    if (page < kFlatPages) {
      const uint32_t q = page >> kShardBits;
      const PageChunk* c =
          flat_[page & (kShards - 1)][q >> kChunkBits].load(std::memory_order_acquire);
      return c == nullptr ? 0 : c->words[q & (kChunkPages - 1)].load(std::memory_order_acquire);
    }
    const PageTable* t = tables_[page & (kShards - 1)].load(std::memory_order_acquire);
    if (t == nullptr) return 0;
    const uint32_t mask = t->cap - 1;
    for (uint32_t i = t->Home(page);; i = (i + 1) & mask) {
      const uint32_t key = t->cells()[i].key.load(std::memory_order_acquire);
      if (key == 0) return 0;
      if (key == page + 1) return t->cells()[i].word.load(std::memory_order_acquire);
    }
  }
  template <typename F>
  static void ForEachInWord(uint64_t word, F&& f);
  template <typename F>
  static void ForEachInPairs(uintptr_t page, uint8_t low, F&& f);

  // Called for `shard` under its writer lock, which guards the shard's
  // count of heap bytes.
  void* Allocate(uint32_t shard, size_t bytes);
  void Deallocate(uint32_t shard, void* buffer, size_t bytes);
  static size_t UnitBlockBytes(uint32_t cap) { return sizeof(UnitBlock) + size_t{2} * cap; }
  static size_t PairBlockBytes(uint32_t cap) {
    return sizeof(PairBlock) + cap + (cap & 1) + size_t{2} * cap;
  }
  UnitBlock* NewUnitBlock(uint32_t shard, uint32_t cap);
  PairBlock* NewPairBlock(uint32_t shard, uint32_t cap);
  void FreeWord(uint32_t shard, uint64_t word);
  void FreePage(uint32_t shard, uintptr_t page_word);
  static size_t PageTableBytes(uint32_t cap) { return sizeof(PageTable) + sizeof(PageCell) * cap; }
  PageTable* NewPageTable(uint32_t shard, uint32_t cap);
  // The word of `page`, made (0) when new; under the shard's writer lock.
  // Making one may make its chunk of the directory, or copy the shard's
  // table into a larger one, which is published at once (readers find the
  // same pages in it), the old one retired.
  std::atomic<uintptr_t>& OpenPage(uint32_t page);
  std::atomic<uintptr_t>& OpenFarPage(uint32_t page);
  // A dense page that readers do not see yet, each slot with a block of
  // its own where it will hold more than a word does (`total` units); when
  // an allocation fails, what it made is freed before std::bad_alloc
  // reaches the caller.
  DenseSlots* NewDensePage(uint32_t shard, const std::array<uint32_t, kPageSlots>& total);
  // Puts each slot's length into its word, then publishes the page at
  // `at` with one release store.
  static void PublishDensePage(std::atomic<uintptr_t>& at, DenseSlots* dense);
  // Appends a unit to a slot of a dense page that readers do not see yet.
  static void AppendUnseen(std::atomic<uint64_t>& at, uint16_t unit);
  // AppendSorted's parts: the entries [from, to) of one page, dense or
  // sparse; they return how far they came.
  void AppendDenseRun(DenseSlots& dense, std::span<const uint32_t> slots,
                      std::span<const uint16_t> units, size_t from, size_t to, size_t* done);
  void AppendSparseRun(std::atomic<uintptr_t>& at, std::span<const uint32_t> slots,
                       std::span<const uint16_t> units, size_t from, size_t to);
  // Retires a buffer that a store just unpublished (its shard's limbo has
  // room), tagged at the end of the writer's call by TagRetired.
  void RetireUntagged(uint32_t shard, void* buffer, size_t bytes);
  void TagRetired();
  void Prepare(Plan& plan, std::span<const uint32_t> slots, uint32_t width);
  void Undo(Plan& plan);
  void Apply(Plan& plan, std::span<const uint32_t> slots, std::span<const uint16_t> units,
             uint32_t width);

  std::array<std::array<std::atomic<PageChunk*>, kChunks>, kShards> flat_{};
  std::array<std::atomic<PageTable*>, kShards> tables_{};
  // Shard k's retired buffers, [limbo_head_[k], end) not yet freed, in the
  // order of their epochs; all guarded by shard k's writer lock.
  std::array<std::vector<Retired>, kShards> limbo_;
  std::array<size_t, kShards> limbo_head_{};
  std::array<size_t, kShards> limbo_bytes_{};
  // Retired since the last scan of the readers, and when that was.
  std::array<size_t, kShards> limbo_fresh_{};
  std::array<size_t, kShards> limbo_fresh_bytes_{};
  std::array<int64_t, kShards> limbo_scanned_{};
  void NoteRetired(uint32_t shard, const Retired& r);
  std::atomic<size_t> units_{0};
  // The heap's count, kept per shard, each on a line of its own. Only the
  // holder of a shard's writer lock changes its part, with a plain load and
  // store: a locked add at every allocation waited for the allocator's own
  // stores to land.
  struct alignas(64) HeapCount {
    std::atomic<int64_t> bytes{0};
  };
  std::array<HeapCount, kShards> heap_bytes_{};
  void CountHeap(uint32_t shard, int64_t bytes);
  std::atomic<size_t> retired_bytes_{0};
  std::array<std::atomic<bool>, kShards> reclaimable_{};
};

template <typename F>
void HintRecords::ForEachInWord(uint64_t word, F&& f) {
  if (word == 0) return;
  if (word & 1) {
    const auto n = static_cast<uint32_t>((word >> 1) & 3);
    for (uint32_t i = 0; i < n; ++i) f(static_cast<uint16_t>(word >> (16 * (i + 1))));
    return;
  }
  const uint32_t n = BlockSize(word);
  const uint16_t* u = BlockOf(word)->units();
  for (uint32_t i = 0; i < n; ++i) f(u[i]);
}

template <typename F>
void HintRecords::ForEachInPairs(uintptr_t page, uint8_t low, F&& f) {
  const uint32_t n = PairCount(page);
  const uint8_t* lows = PairsOf(page)->lows();
  const uint16_t* units = PairsOf(page)->units();
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(static_cast<char>(low));
  for (; i + 16 <= n; i += 16) {
    __m128i block;
    std::memcpy(&block, lows + i, sizeof block);
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, want)));
    while (mask != 0) {
      f(units[i + static_cast<uint32_t>(__builtin_ctz(mask))]);
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (lows[i] == low) f(units[i]);
  }
}

template <typename F>
void HintRecords::ForEach(uint32_t slot, F&& f) const {
  const uintptr_t page = PageWord(slot >> kPageBits);
  if (page == 0) return;
  const auto low = static_cast<uint8_t>(slot);
  if (page & 1) {
    const auto* dense = reinterpret_cast<const DenseSlots*>(page & ~uintptr_t{1});
    ForEachInWord(dense->words[low].load(std::memory_order_acquire), f);
  } else {
    ForEachInPairs(page, low, f);
  }
}

inline bool HintRecords::View(uint32_t slot, std::span<const uint16_t>* out,
                              std::vector<uint16_t>* gathered) const {
  const uintptr_t page = PageWord(slot >> kPageBits);
  if (page == 0) {
    *out = {};
    return true;
  }
  const auto low = static_cast<uint8_t>(slot);
  if (page & 1) {
    const auto* dense = reinterpret_cast<const DenseSlots*>(page & ~uintptr_t{1});
    const uint64_t word = dense->words[low].load(std::memory_order_acquire);
    if (word != 0 && (word & 1) == 0) {
      *out = {BlockOf(word)->units(), BlockSize(word)};
      return true;
    }
    ForEachInWord(word, [gathered](uint16_t u) { gathered->push_back(u); });
    return false;
  }
  ForEachInPairs(page, low, [gathered](uint16_t u) { gathered->push_back(u); });
  return false;
}

inline void HintRecords::Prefetch(uint32_t slot) const {
  const uintptr_t page = PageWord(slot >> kPageBits);
  if (page == 0) return;
  if (page & 1) {
    const auto* dense = reinterpret_cast<const DenseSlots*>(page & ~uintptr_t{1});
    __builtin_prefetch(&dense->words[static_cast<uint8_t>(slot)]);
  } else {
    const PairBlock* b = PairsOf(page);
    const uint32_t n = PairCount(page);
    // The low bytes a scan of the page reads, a cache line at a time.
    for (uint32_t at = 0; at < n + sizeof(PairBlock); at += 64) {
      __builtin_prefetch(reinterpret_cast<const char*>(b) + at);
    }
  }
}

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_RECORDS_H_
