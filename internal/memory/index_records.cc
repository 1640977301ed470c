#include "internal/memory/index_records.h"

#include <algorithm>
#include <new>
#include <utility>

#include "internal/memory/index_reclaim.h"

namespace mirvanta::memory {
namespace {

// Units a slot word holds itself.
constexpr uint32_t kInlineUnits = 3;

// Retired buffers a shard keeps before it asks which it may free, and
// bytes; the first bound keeps the scan of the readers rare.
constexpr size_t kLimboBuffers = 32;
constexpr size_t kLimboBytes = size_t{32} << 10;

// Makes room in `v` for `more` elements past its end, growing it by half
// at least: writers make room in a limbo before each retirement, and a
// room made for exactly one more would copy the whole limbo every time.
template <typename T>
void ReserveMore(std::vector<T>& v, size_t more) {
  const size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(std::max(need, v.capacity() + v.capacity() / 2 + 16));
}

// Room of a dense slot's block after `cap`. The first three fill the
// allocator's chunks with the block's 8-byte header (and the allocator's
// own 8 bytes), the third staying in its cheapest bins, whose freed chunks
// the next blocks of the size take at once; then blocks of 8k + 4 units
// grow by a quarter.
uint32_t NextUnitRoom(uint32_t cap) {
  if (cap == 0) return 16;
  if (cap == 16) return 32;
  if (cap == 32) return 56;
  const uint32_t grown = cap + std::max<uint32_t>(8, cap / 4);
  return (grown + 3) / 8 * 8 + 4;
}

uint32_t UnitRoomFor(uint32_t cap, uint32_t need) {
  while (cap < need) cap = NextUnitRoom(cap);
  return cap;
}

// Room of a sparse page that holds `need` pairs: the least of 16, then a
// quarter more each time (at least 16 more), that holds them.
uint32_t PairRoom(uint32_t need) {
  uint32_t cap = 16;
  while (cap < need) cap += std::max<uint32_t>(16, cap / 4);
  return cap;
}

uint64_t InlineWord(uint32_t count, uint64_t units) { return units | (uint64_t{count} << 1) | 1; }

// An inline slot word (or 0) with `unit` after its units; it must have
// room.
uint64_t WithInlineUnit(uint64_t word, uint16_t unit) {
  const auto n = static_cast<uint32_t>((word >> 1) & 3);
  return InlineWord(n + 1, (word & ~uint64_t{7}) | (uint64_t{unit} << (16 * (n + 1))));
}

// A key -> index map for one batch: open addressing over the first
// `mask + 1` cells, cleared after use in time that follows the batch.
class BatchMap {
 public:
  void Reset(size_t n) {
    size_t want = 16;
    while (want < 2 * n) want <<= 1;
    if (cells_.size() < want) cells_.resize(want, 0);
    mask_ = want - 1;
    bits_ = 0;
    for (size_t s = want; s > 1; s >>= 1) ++bits_;
  }
  // Also right when no Reset made its cells (a batch that failed first).
  void Clear() {
    const size_t n = std::min(cells_.size(), mask_ + 1);
    std::fill(cells_.begin(), cells_.begin() + static_cast<ptrdiff_t>(n), 0);
  }
  // The index of `key`, or `fresh` put under it when new (then *made).
  uint32_t Find(uint32_t key, uint32_t fresh, bool* made) {
    size_t i = static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    for (;; i = (i + 1) & mask_) {
      const uint64_t c = cells_[i];
      if (c == 0) {
        cells_[i] = (uint64_t{key} << 32) | (uint64_t{fresh} + 1);
        *made = true;
        return fresh;
      }
      if (static_cast<uint32_t>(c >> 32) == key) {
        *made = false;
        return static_cast<uint32_t>(c) - 1;
      }
    }
  }

 private:
  std::vector<uint64_t> cells_;
  size_t mask_ = 0;
  int bits_ = 0;
};

}  // namespace

// What one AppendAll does, worked out and allocated before any change.
struct HintRecords::Plan {
  struct Page {
    uint32_t page;
    uintptr_t old_word;
    uint32_t old_size;     // pairs of a sparse page
    uint32_t added;        // units the batch adds
    uint32_t cursor;       // the private end while the batch is written
    PairBlock* fresh;      // a sparse page's new block, or null
    uint8_t* lows;         // where a sparse page's low bytes go,
    uint16_t* units;       // and its units
    DenseSlots* dense;     // the dense page, made here when `converting`
    bool converting;
  };
  struct Slot {
    uint32_t slot;
    uint32_t page;  // in `pages`
    uint64_t old_word;
    uint32_t old_size;
    uint32_t added;
    uint32_t cursor;
    UnitBlock* fresh;   // the slot's new block, or null
    uint64_t word;      // the inline word while the units stay inline
  };
  std::vector<Page> pages;
  std::vector<Slot> slots;
  std::vector<uint32_t> page_of;  // of each entry, in `pages`
  std::vector<uint32_t> slot_of;  // of each entry on a dense page, in `slots`
  std::array<uint32_t, kShards> retiring{};
  BatchMap page_map;
  BatchMap slot_map;
};

HintRecords::HintRecords() = default;

HintRecords::~HintRecords() {
  for (uint32_t k = 0; k < kShards; ++k) {
    for (std::atomic<PageChunk*>& at : flat_[k]) {
      PageChunk* c = at.load(std::memory_order_relaxed);
      if (c == nullptr) continue;
      for (std::atomic<uintptr_t>& w : c->words) FreePage(k, w.load(std::memory_order_relaxed));
      CountHeap(k, -static_cast<int64_t>(sizeof(PageChunk)));
      delete c;
    }
    if (PageTable* t = tables_[k].load(std::memory_order_relaxed); t != nullptr) {
      for (uint32_t i = 0; i < t->cap; ++i) {
        FreePage(k, t->cells()[i].word.load(std::memory_order_relaxed));
      }
      Deallocate(k, t, PageTableBytes(t->cap));
    }
    for (size_t j = limbo_head_[k]; j < limbo_[k].size(); ++j) ::operator delete(limbo_[k][j].buffer);
  }
}

void HintRecords::NoteRetired(uint32_t shard, const Retired& r) {
  limbo_bytes_[shard] += r.bytes;
  ++limbo_fresh_[shard];
  limbo_fresh_bytes_[shard] += r.bytes;
  retired_bytes_.fetch_add(r.bytes, std::memory_order_relaxed);
  if (limbo_[shard].size() - limbo_head_[shard] >= kLimboBuffers ||
      limbo_bytes_[shard] >= kLimboBytes) {
    reclaimable_[shard].store(true, std::memory_order_relaxed);
  }
}

void HintRecords::CountHeap(uint32_t shard, int64_t bytes) {
  std::atomic<int64_t>& part = heap_bytes_[shard].bytes;
  part.store(part.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

void* HintRecords::Allocate(uint32_t shard, size_t bytes) {
  void* buffer = ::operator new(bytes);
  CountHeap(shard, static_cast<int64_t>(bytes));
  return buffer;
}

void HintRecords::Deallocate(uint32_t shard, void* buffer, size_t bytes) {
  ::operator delete(buffer);
  CountHeap(shard, -static_cast<int64_t>(bytes));
}

HintRecords::UnitBlock* HintRecords::NewUnitBlock(uint32_t shard, uint32_t cap) {
  auto* b = static_cast<UnitBlock*>(Allocate(shard, UnitBlockBytes(cap)));
  b->cap = cap;
  new (&b->size) std::atomic<uint32_t>(0);
  return b;
}

HintRecords::PairBlock* HintRecords::NewPairBlock(uint32_t shard, uint32_t cap) {
  auto* b = static_cast<PairBlock*>(Allocate(shard, PairBlockBytes(cap)));
  b->cap = cap;
  b->pad = 0;
  return b;
}

void HintRecords::FreeWord(uint32_t shard, uint64_t word) {
  if (word == 0 || (word & 1) != 0) return;
  UnitBlock* b = MutableBlockOf(word);
  Deallocate(shard, b, UnitBlockBytes(b->cap));
}

void HintRecords::FreePage(uint32_t shard, uintptr_t page) {
  if (page == 0) return;
  if (page & 1) {
    auto* dense = reinterpret_cast<DenseSlots*>(page & ~uintptr_t{1});
    for (std::atomic<uint64_t>& w : dense->words) FreeWord(shard, w.load(std::memory_order_relaxed));
    CountHeap(shard, -static_cast<int64_t>(sizeof(DenseSlots)));
    delete dense;
    return;
  }
  PairBlock* b = MutablePairsOf(page);
  Deallocate(shard, b, PairBlockBytes(b->cap));
}

HintRecords::PageTable* HintRecords::NewPageTable(uint32_t shard, uint32_t cap) {
  auto* t = static_cast<PageTable*>(Allocate(shard, PageTableBytes(cap)));
  t->cap = cap;
  t->shift = 64;
  for (uint32_t n = cap; n > 1; n >>= 1) --t->shift;
  t->used = 0;
  t->pad = 0;
  for (uint32_t i = 0; i < cap; ++i) {
    new (&t->cells()[i].key) std::atomic<uint32_t>(0);
    new (&t->cells()[i].word) std::atomic<uintptr_t>(0);
  }
  return t;
}

std::atomic<uintptr_t>& HintRecords::OpenPage(uint32_t page) {
  if (page >= kFlatPages) return OpenFarPage(page);
  const uint32_t q = page >> kShardBits;
  std::atomic<PageChunk*>& at = flat_[page & (kShards - 1)][q >> kChunkBits];
  PageChunk* c = at.load(std::memory_order_relaxed);
  if (c == nullptr) {
    c = new PageChunk();
    CountHeap(page & (kShards - 1), sizeof(PageChunk));
    at.store(c, std::memory_order_release);
  }
  return c->words[q & (kChunkPages - 1)];
}

std::atomic<uintptr_t>& HintRecords::OpenFarPage(uint32_t page) {
  const uint32_t shard = page & (kShards - 1);
  PageTable* t = tables_[shard].load(std::memory_order_relaxed);
  if (t != nullptr) {
    const uint32_t mask = t->cap - 1;
    for (uint32_t i = t->Home(page);; i = (i + 1) & mask) {
      const uint32_t key = t->cells()[i].key.load(std::memory_order_relaxed);
      if (key == page + 1) return t->cells()[i].word;
      if (key == 0) break;
    }
  }
  if (t == nullptr || (t->used + 1) * 4 > t->cap * 3) {
    // The bigger table is made whole before it is published.
    if (t != nullptr) ReserveMore(limbo_[shard], 1);
    PageTable* bigger = NewPageTable(shard, t == nullptr ? 32 : 2 * t->cap);
    if (t != nullptr) {
      const uint32_t mask = bigger->cap - 1;
      for (uint32_t j = 0; j < t->cap; ++j) {
        const uint32_t key = t->cells()[j].key.load(std::memory_order_relaxed);
        if (key == 0) continue;
        uint32_t i = bigger->Home(key - 1);
        while (bigger->cells()[i].key.load(std::memory_order_relaxed) != 0) i = (i + 1) & mask;
        bigger->cells()[i].word.store(t->cells()[j].word.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
        bigger->cells()[i].key.store(key, std::memory_order_relaxed);
      }
      bigger->used = t->used;
    }
    tables_[shard].store(bigger, std::memory_order_release);
    if (t != nullptr) {
      limbo_[shard].push_back({t, PageTableBytes(t->cap), AdvanceEpoch()});
      NoteRetired(shard, limbo_[shard].back());
    }
    t = bigger;
  }
  const uint32_t mask = t->cap - 1;
  uint32_t i = t->Home(page);
  while (t->cells()[i].key.load(std::memory_order_relaxed) != 0) i = (i + 1) & mask;
  ++t->used;
  t->cells()[i].key.store(page + 1, std::memory_order_release);
  return t->cells()[i].word;
}

size_t HintRecords::Count(uint32_t slot) const {
  size_t n = 0;
  ForEach(slot, [&n](uint16_t) { ++n; });
  return n;
}

// Works out where each unit goes and makes every block the batch needs:
// new sparse blocks, dense pages for sparse ones that pass kDensePage
// (with the blocks of their slots, sized for what they will hold), new
// blocks for dense slots that outgrow theirs, and room in the limbos for
// what they replace. Nothing readers see changes here.
void HintRecords::Prepare(Plan& plan, std::span<const uint32_t> slots, uint32_t width) {
  const size_t n = slots.size();
  plan.pages.clear();
  plan.slots.clear();
  plan.retiring.fill(0);
  plan.page_of.resize(n);
  plan.page_map.Reset(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t page = slots[i] >> kPageBits;
    bool made = false;
    const uint32_t k = plan.page_map.Find(page, static_cast<uint32_t>(plan.pages.size()), &made);
    if (made) {
      const uintptr_t word = OpenPage(page).load(std::memory_order_relaxed);
      DenseSlots* dense = (word & 1) ? reinterpret_cast<DenseSlots*>(word & ~uintptr_t{1}) : nullptr;
      plan.pages.push_back({page, word, 0, 0, 0, nullptr, nullptr, nullptr, dense, false});
    }
    plan.page_of[i] = k;
    plan.pages[k].added += width;
  }
  for (Plan::Page& p : plan.pages) {
    if (p.dense != nullptr) continue;
    const uint32_t shard = p.page & (kShards - 1);
    PairBlock* old = p.old_word == 0 ? nullptr : MutablePairsOf(p.old_word);
    p.old_size = PairCount(p.old_word);
    if (p.old_size + p.added > kDensePage) {
      // The slots' totals, from the page's pairs and the batch's units.
      std::array<uint32_t, kPageSlots> total{};
      if (old != nullptr) {
        for (uint32_t j = 0; j < p.old_size; ++j) ++total[old->lows()[j]];
      }
      const auto index = static_cast<uint32_t>(&p - plan.pages.data());
      for (size_t i = 0; i < n; ++i) {
        if (plan.page_of[i] == index) total[static_cast<uint8_t>(slots[i])] += width;
      }
      p.dense = NewDensePage(shard, total);
      p.converting = true;
      if (old != nullptr) ++plan.retiring[shard];
    } else if (old == nullptr || p.old_size + p.added > PairRoom(p.old_size)) {
      p.fresh = NewPairBlock(shard, PairRoom(p.old_size + p.added));
      if (old != nullptr) ++plan.retiring[shard];
    }
  }
  // Slots of pages that were dense before the batch.
  // The slot words are fetched kAhead entries ahead, and each word's block
  // header as the word comes in; the lengths are read in the next loop.
  constexpr size_t kAhead = 16;
  auto dense_word = [&](size_t i) -> std::atomic<uint64_t>* {
    Plan::Page& p = plan.pages[plan.page_of[i]];
    if (p.dense == nullptr || p.converting) return nullptr;
    return &p.dense->words[static_cast<uint8_t>(slots[i])];
  };
  plan.slot_of.resize(n);
  plan.slot_map.Reset(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      if (std::atomic<uint64_t>* ahead = dense_word(i + kAhead)) __builtin_prefetch(ahead);
    }
    std::atomic<uint64_t>* at = dense_word(i);
    if (at == nullptr) continue;
    bool made = false;
    const uint32_t k = plan.slot_map.Find(slots[i], static_cast<uint32_t>(plan.slots.size()), &made);
    if (made) {
      const uint64_t word = at->load(std::memory_order_relaxed);
      // Where Apply writes, and the block's room.
      if (word != 0 && (word & 1) == 0) {
        const UnitBlock* b = BlockOf(word);
        if ((word >> 48) == kSizeInBlock) {
          __builtin_prefetch(b);
        } else {
          __builtin_prefetch(b->units() + (word >> 48), 1);
        }
      }
      plan.slots.push_back({slots[i], plan.page_of[i], word, 0, 0, 0, nullptr, 0});
    }
    plan.slot_of[i] = k;
    plan.slots[k].added += width;
  }
  for (Plan::Slot& s : plan.slots) {
    const bool block = s.old_word != 0 && (s.old_word & 1) == 0;
    uint32_t cap = kInlineUnits;
    if (block) {
      // The room follows from the length (blocks are made with the least
      // room of the sequence that holds them), so no block header is read.
      s.old_size = BlockSize(s.old_word);
      cap = UnitRoomFor(0, s.old_size);
    } else {
      s.old_size = static_cast<uint32_t>((s.old_word >> 1) & 3);
    }
    const uint32_t total = s.old_size + s.added;
    if (total <= cap) continue;
    const uint32_t shard = ShardOf(s.slot);
    s.fresh = NewUnitBlock(shard, UnitRoomFor(block ? cap : 0, total));
    if (block) ++plan.retiring[shard];
  }
  for (uint32_t k = 0; k < kShards; ++k) {
    if (plan.retiring[k] != 0) ReserveMore(limbo_[k], plan.retiring[k]);
  }
}

// Frees what Prepare made, after a failed allocation.
void HintRecords::Undo(Plan& plan) {
  for (Plan::Page& p : plan.pages) {
    const uint32_t shard = p.page & (kShards - 1);
    if (p.fresh != nullptr) Deallocate(shard, p.fresh, PairBlockBytes(p.fresh->cap));
    if (p.converting && p.dense != nullptr) {
      FreePage(shard, reinterpret_cast<uintptr_t>(p.dense) | 1);
    }
  }
  for (Plan::Slot& s : plan.slots) {
    if (s.fresh == nullptr) continue;
    Deallocate(ShardOf(s.slot), s.fresh, UnitBlockBytes(s.fresh->cap));
  }
}

HintRecords::DenseSlots* HintRecords::NewDensePage(uint32_t shard,
                                                  const std::array<uint32_t, kPageSlots>& total) {
  auto* dense = new DenseSlots();
  CountHeap(shard, sizeof(DenseSlots));
  try {
    for (uint32_t low = 0; low < kPageSlots; ++low) {
      if (total[low] <= kInlineUnits) continue;
      // Held bare while no reader sees the page; PublishDensePage puts the
      // length in.
      UnitBlock* b = NewUnitBlock(shard, UnitRoomFor(0, total[low]));
      dense->words[low].store(reinterpret_cast<uint64_t>(b), std::memory_order_relaxed);
    }
  } catch (...) {
    FreePage(shard, reinterpret_cast<uintptr_t>(dense) | 1);
    throw;
  }
  return dense;
}

void HintRecords::PublishDensePage(std::atomic<uintptr_t>& at, DenseSlots* dense) {
  for (std::atomic<uint64_t>& w : dense->words) {
    const uint64_t bare = w.load(std::memory_order_relaxed);
    if (bare == 0 || (bare & 1) != 0) continue;
    auto* b = reinterpret_cast<UnitBlock*>(bare);
    PublishBlock(w, b, b->size.load(std::memory_order_relaxed));
  }
  at.store(reinterpret_cast<uintptr_t>(dense) | 1, std::memory_order_release);
}

// A slot of a page no reader sees yet holds its block bare, its length in
// the block (Apply puts it in the word when it publishes the page).
void HintRecords::AppendUnseen(std::atomic<uint64_t>& at, uint16_t unit) {
  const uint64_t word = at.load(std::memory_order_relaxed);
  if (word == 0 || (word & 1) != 0) {
    at.store(WithInlineUnit(word, unit), std::memory_order_relaxed);
    return;
  }
  auto* b = reinterpret_cast<UnitBlock*>(word);
  const uint32_t n = b->size.load(std::memory_order_relaxed);
  b->units()[n] = unit;
  b->size.store(n + 1, std::memory_order_relaxed);
}

// Writes the units where the plan says, beyond what readers see, then
// publishes each page's or slot's new length or block with one release
// store, then retires what the new blocks replace.
void HintRecords::Apply(Plan& plan, std::span<const uint32_t> slots, std::span<const uint16_t> units,
                        uint32_t width) {
  const size_t n = slots.size();
  for (Plan::Page& p : plan.pages) {
    const bool pairs = (p.dense == nullptr || p.converting) && p.old_word != 0;
    PairBlock* old = pairs ? MutablePairsOf(p.old_word) : nullptr;
    if (p.converting) {
      if (old != nullptr) {
        for (uint32_t j = 0; j < p.old_size; ++j) {
          AppendUnseen(p.dense->words[old->lows()[j]], old->units()[j]);
        }
      }
    } else if (p.fresh != nullptr && old != nullptr) {
      std::memcpy(p.fresh->lows(), old->lows(), p.old_size);
      std::memcpy(p.fresh->units(), old->units(), size_t{2} * p.old_size);
    }
    p.cursor = p.old_size;
    if (p.dense == nullptr) {
      PairBlock* b = p.fresh != nullptr ? p.fresh : old;
      p.lows = b->lows();
      p.units = b->units(p.fresh != nullptr ? p.fresh->cap : PairRoom(p.old_size));
    }
  }
  for (Plan::Slot& s : plan.slots) {
    s.cursor = s.old_size;
    if (s.fresh != nullptr) {
      uint32_t j = 0;
      ForEachInWord(s.old_word, [&](uint16_t u) { s.fresh->units()[j++] = u; });
    } else if (s.old_word == 0 || (s.old_word & 1) != 0) {
      s.word = s.old_word & ~uint64_t{7};
    }
  }
  for (size_t i = 0; i < n; ++i) {
    Plan::Page& p = plan.pages[plan.page_of[i]];
    const uint16_t* u = units.data() + i * width;
    const auto low = static_cast<uint8_t>(slots[i]);
    if (p.converting) {
      for (uint32_t j = 0; j < width; ++j) AppendUnseen(p.dense->words[low], u[j]);
    } else if (p.dense == nullptr) {
      for (uint32_t j = 0; j < width; ++j) {
        p.lows[p.cursor] = low;
        p.units[p.cursor] = u[j];
        ++p.cursor;
      }
    } else {
      Plan::Slot& s = plan.slots[plan.slot_of[i]];
      UnitBlock* b = s.fresh != nullptr ? s.fresh
                     : (s.old_word != 0 && (s.old_word & 1) == 0) ? MutableBlockOf(s.old_word)
                                                                   : nullptr;
      for (uint32_t j = 0; j < width; ++j) {
        if (b != nullptr) {
          b->units()[s.cursor] = u[j];
        } else {
          s.word |= uint64_t{u[j]} << (16 * (s.cursor + 1));
        }
        ++s.cursor;
      }
    }
  }
  // Publication: each page or slot once.
  for (Plan::Page& p : plan.pages) {
    const uint32_t shard = p.page & (kShards - 1);
    std::atomic<uintptr_t>& at = OpenPage(p.page);
    if (p.converting) {
      PublishDensePage(at, p.dense);
      if (p.old_word != 0) {
        PairBlock* old = MutablePairsOf(p.old_word);
        RetireUntagged(shard, old, PairBlockBytes(old->cap));
      }
    } else if (p.dense == nullptr) {
      if (p.fresh != nullptr) {
        at.store(PairWord(p.fresh, p.cursor), std::memory_order_release);
        if (p.old_word != 0) {
          PairBlock* old = MutablePairsOf(p.old_word);
          RetireUntagged(shard, old, PairBlockBytes(old->cap));
        }
      } else {
        at.store(PairWord(MutablePairsOf(p.old_word), p.cursor), std::memory_order_release);
      }
    }
  }
  for (Plan::Slot& s : plan.slots) {
    std::atomic<uint64_t>& at = plan.pages[s.page].dense->words[static_cast<uint8_t>(s.slot)];
    if (s.fresh != nullptr) {
      PublishBlock(at, s.fresh, s.cursor);
      if (s.old_word != 0 && (s.old_word & 1) == 0) {
        UnitBlock* old = MutableBlockOf(s.old_word);
        RetireUntagged(ShardOf(s.slot), old, UnitBlockBytes(old->cap));
      }
    } else if (s.old_word != 0 && (s.old_word & 1) == 0) {
      PublishBlock(at, MutableBlockOf(s.old_word), s.cursor);
    } else {
      at.store(InlineWord(s.cursor, s.word), std::memory_order_release);
    }
  }
  TagRetired();
  units_.fetch_add(n * width, std::memory_order_relaxed);
}

namespace {

// The shards with untagged retirements of this thread's AppendSorted.
thread_local uint32_t untagged_shards = 0;

}  // namespace

void HintRecords::RetireUntagged(uint32_t shard, void* buffer, size_t bytes) {
  limbo_[shard].push_back({buffer, bytes, 0});
  untagged_shards |= uint32_t{1} << shard;
}

void HintRecords::TagRetired() {
  if (untagged_shards == 0) return;
  // After the last release store of the call: the buffers are out of reach
  // of every read that begins from now on.
  const uint64_t epoch = AdvanceEpoch();
  for (uint32_t k = 0; k < kShards; ++k) {
    if ((untagged_shards >> k & 1) == 0) continue;
    std::vector<Retired>& limbo = limbo_[k];
    for (size_t j = limbo.size(); j-- > limbo_head_[k] && limbo[j].epoch == 0;) {
      limbo[j].epoch = epoch;
      NoteRetired(k, limbo[j]);
    }
  }
  untagged_shards = 0;
}

void HintRecords::AppendDenseRun(DenseSlots& dense, std::span<const uint32_t> slots,
                                 std::span<const uint16_t> units, size_t from, size_t to,
                                 size_t* done) {
  // The slots ascend, so their words do too; where each slot's units go
  // is fetched a few slots ahead.
  constexpr size_t kAhead = 8;
  for (size_t i = from; i < to;) {
    if (i + kAhead < to) {
      const uint64_t ahead =
          dense.words[static_cast<uint8_t>(slots[i + kAhead])].load(std::memory_order_relaxed);
      if (ahead != 0 && (ahead & 1) == 0 && (ahead >> 48) != kSizeInBlock) {
        __builtin_prefetch(BlockOf(ahead)->units() + (ahead >> 48), 1);
      }
    }
    const uint32_t slot = slots[i];
    size_t end = i + 1;
    while (end < to && slots[end] == slot) ++end;
    const auto add = static_cast<uint32_t>(end - i);
    std::atomic<uint64_t>& at = dense.words[static_cast<uint8_t>(slot)];
    const uint64_t word = at.load(std::memory_order_relaxed);
    if (word == 0 || (word & 1) != 0) {
      const auto held = static_cast<uint32_t>((word >> 1) & 3);
      if (held + add <= kInlineUnits) {
        uint64_t w = word;
        for (size_t j = i; j < end; ++j) w = WithInlineUnit(w, units[j]);
        at.store(w, std::memory_order_release);
      } else {
        UnitBlock* b = NewUnitBlock(ShardOf(slot), UnitRoomFor(0, held + add));
        uint32_t n = 0;
        ForEachInWord(word, [&](uint16_t u) { b->units()[n++] = u; });
        for (size_t j = i; j < end; ++j) b->units()[n++] = units[j];
        PublishBlock(at, b, n);
      }
    } else {
      UnitBlock* b = MutableBlockOf(word);
      const uint32_t size = BlockSize(word);
      // The room follows from the length, as in Prepare.
      if (size + add <= UnitRoomFor(0, size)) {
        uint16_t* u = b->units() + size;
        for (size_t j = i; j < end; ++j) *u++ = units[j];
        PublishBlock(at, b, size + add);
      } else {
        const uint32_t shard = ShardOf(slot);
        ReserveMore(limbo_[shard], 1);
        UnitBlock* grown = NewUnitBlock(shard, UnitRoomFor(0, size + add));
        std::memcpy(grown->units(), b->units(), size_t{2} * size);
        uint16_t* u = grown->units() + size;
        for (size_t j = i; j < end; ++j) *u++ = units[j];
        PublishBlock(at, grown, size + add);
        RetireUntagged(shard, b, UnitBlockBytes(b->cap));
      }
    }
    *done = end;
    i = end;
  }
}

void HintRecords::AppendSparseRun(std::atomic<uintptr_t>& at, std::span<const uint32_t> slots,
                                  std::span<const uint16_t> units, size_t from, size_t to) {
  const uint32_t shard = ShardOf(slots[from]);
  const auto add = static_cast<uint32_t>(to - from);
  const uintptr_t word = at.load(std::memory_order_relaxed);
  PairBlock* old = word == 0 ? nullptr : MutablePairsOf(word);
  const uint32_t size = PairCount(word);
  if (old != nullptr) ReserveMore(limbo_[shard], 1);
  if (size + add > kDensePage) {
    // Turns dense: each slot's block sized for what it will hold, filled
    // unseen, the page published once.
    std::array<uint32_t, kPageSlots> total{};
    for (uint32_t j = 0; j < size; ++j) ++total[old->lows()[j]];
    for (size_t j = from; j < to; ++j) ++total[static_cast<uint8_t>(slots[j])];
    DenseSlots* dense = NewDensePage(shard, total);
    for (uint32_t j = 0; j < size; ++j) AppendUnseen(dense->words[old->lows()[j]], old->units()[j]);
    for (size_t j = from; j < to; ++j) {
      AppendUnseen(dense->words[static_cast<uint8_t>(slots[j])], units[j]);
    }
    PublishDensePage(at, dense);
    if (old != nullptr) RetireUntagged(shard, old, PairBlockBytes(old->cap));
  } else if (old == nullptr || size + add > PairRoom(size)) {
    PairBlock* b = NewPairBlock(shard, PairRoom(size + add));
    if (old != nullptr) {
      std::memcpy(b->lows(), old->lows(), size);
      std::memcpy(b->units(), old->units(), size_t{2} * size);
    }
    for (size_t j = from; j < to; ++j) {
      b->lows()[size + (j - from)] = static_cast<uint8_t>(slots[j]);
      b->units()[size + (j - from)] = units[j];
    }
    at.store(PairWord(b, size + add), std::memory_order_release);
    if (old != nullptr) RetireUntagged(shard, old, PairBlockBytes(old->cap));
  } else {
    uint8_t* lows = old->lows() + size;
    uint16_t* put = old->units(PairRoom(size)) + size;
    for (size_t j = from; j < to; ++j) {
      *lows++ = static_cast<uint8_t>(slots[j]);
      *put++ = units[j];
    }
    at.store(PairWord(old, size + add), std::memory_order_release);
  }
}

void HintRecords::AppendSorted(std::span<const uint32_t> slots, std::span<const uint16_t> units,
                               size_t* done) {
  *done = 0;
  // Counted and tagged once, at the end, also when an allocation fails:
  // an atomic add per slot would wait for every store before it.
  struct End {
    HintRecords* records;
    size_t* done;
    ~End() {
      records->units_.fetch_add(*done, std::memory_order_relaxed);
      records->TagRetired();
    }
  } end_of_call{this, done};
  const size_t n = slots.size();
  for (size_t i = 0; i < n;) {
    const uint32_t page = slots[i] >> kPageBits;
    size_t end = i + 1;
    while (end < n && slots[end] >> kPageBits == page) ++end;
    std::atomic<uintptr_t>& at = OpenPage(page);
    const uintptr_t word = at.load(std::memory_order_relaxed);
    if ((word & 1) != 0) {
      AppendDenseRun(*reinterpret_cast<DenseSlots*>(word & ~uintptr_t{1}), slots, units, i, end,
                     done);
    } else {
      AppendSparseRun(at, slots, units, i, end);
      *done = end;
    }
    i = end;
  }
}

void HintRecords::Warm(std::span<const uint32_t> slots) const {
  // The page cells and slot words first, then, once those have come in,
  // where each slot's units end.
  for (const uint32_t slot : slots) Prefetch(slot);
  for (const uint32_t slot : slots) {
    const uintptr_t page = PageWord(slot >> kPageBits);
    if (page == 0) continue;
    if ((page & 1) == 0) {
      const PairBlock* b = PairsOf(page);
      const uint32_t n = PairCount(page);
      __builtin_prefetch(b->lows() + n, 1);
      __builtin_prefetch(b->units(PairRoom(n)) + n, 1);
      continue;
    }
    const auto* dense = reinterpret_cast<const DenseSlots*>(page & ~uintptr_t{1});
    const uint64_t word = dense->words[static_cast<uint8_t>(slot)].load(std::memory_order_relaxed);
    if (word != 0 && (word & 1) == 0 && (word >> 48) != kSizeInBlock) {
      __builtin_prefetch(BlockOf(word)->units() + (word >> 48), 1);
    }
  }
}

void HintRecords::AppendAll(std::span<const uint32_t> slots, std::span<const uint16_t> units,
                            uint32_t width) {
  if (slots.empty()) return;
  thread_local Plan plan;
  try {
    Prepare(plan, slots, width);
  } catch (...) {
    Undo(plan);
    plan.page_map.Clear();
    plan.slot_map.Clear();
    throw;
  }
  plan.page_map.Clear();
  plan.slot_map.Clear();
  Apply(plan, slots, units, width);
}

void HintRecords::Reclaim(uint32_t shard) {
  std::vector<Retired>& limbo = limbo_[shard];
  size_t& head = limbo_head_[shard];
  if (limbo.size() - head < kLimboBuffers && limbo_bytes_[shard] < kLimboBytes) {
    reclaimable_[shard].store(false, std::memory_order_relaxed);
    return;
  }
  const int64_t now = NowMicros();
  if (limbo_fresh_[shard] < kLimboBuffers && limbo_fresh_bytes_[shard] < kLimboBytes &&
      now - limbo_scanned_[shard] < 1000) {
    return;
  }
  limbo_scanned_[shard] = now;
  limbo_fresh_[shard] = 0;
  limbo_fresh_bytes_[shard] = 0;
  // Epochs only grow along the limbo, so what may go is a prefix.
  const uint64_t oldest = OldestReadEpoch();
  while (head < limbo.size() && limbo[head].epoch <= oldest) {
    const Retired& r = limbo[head++];
    Deallocate(shard, r.buffer, r.bytes);
    limbo_bytes_[shard] -= r.bytes;
    retired_bytes_.fetch_sub(r.bytes, std::memory_order_relaxed);
  }
  if (head == limbo.size()) {
    limbo.clear();
    head = 0;
  } else if (head > limbo.size() / 2) {
    limbo.erase(limbo.begin(), limbo.begin() + static_cast<ptrdiff_t>(head));
    head = 0;
  }
}

}  // namespace mirvanta::memory
