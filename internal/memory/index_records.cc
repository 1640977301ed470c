#include "internal/memory/index_records.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace mirvanta::memory {
namespace {

constexpr size_t kFirstCells = 64;

}  // namespace

// Fibonacci hashing spreads runs of neighbouring slots (the ON bits of one
// segment region) over the table, so linear probing stays short.
size_t IndexRecords::Home(uint32_t slot) const {
  return static_cast<size_t>((uint64_t{slot} * 0x9E3779B97F4A7C15ull) >> shift_);
}

std::span<const uint8_t> IndexRecords::Find(uint32_t slot) const {
  if (cells_.empty()) return {};
  const size_t mask = cells_.size() - 1;
  for (size_t i = Home(slot);; i = (i + 1) & mask) {
    const Cell& c = cells_[i];
    if (!c.used) return {};
    if (c.slot == slot) return c.record;
  }
}

std::vector<uint8_t>& IndexRecords::Open(uint32_t slot, size_t first_room) {
  if ((used_ + 1) * 4 > cells_.size() * 3) Grow();
  const size_t mask = cells_.size() - 1;
  for (size_t i = Home(slot);; i = (i + 1) & mask) {
    Cell& c = cells_[i];
    if (c.used && c.slot == slot) return c.record;
    if (!c.used) {
      c.used = true;
      c.slot = slot;
      c.record.reserve(first_room);
      ++used_;
      return c.record;
    }
  }
}

void IndexRecords::Grow() {
  std::vector<Cell> old = std::move(cells_);
  const size_t size = old.empty() ? kFirstCells : old.size() * 2;
  cells_ = std::vector<Cell>(size);
  shift_ = 64;
  for (size_t n = size; n > 1; n >>= 1) --shift_;
  const size_t mask = size - 1;
  for (Cell& c : old) {
    if (!c.used) continue;
    size_t i = Home(c.slot);
    while (cells_[i].used) i = (i + 1) & mask;
    cells_[i] = std::move(c);
  }
}

}  // namespace mirvanta::memory

namespace mirvanta::memory {
namespace {

// Room of a grown buffer: a quarter more, at least `step` more.
uint32_t GrownRoom(uint32_t cap, uint32_t step) { return cap + std::max(step, cap / 4); }

size_t PairBytes(uint32_t cap) { return cap + (cap & 1) + size_t{2} * cap; }

[[noreturn]] void OutOfMemory() { throw std::bad_alloc(); }

}  // namespace

namespace {

thread_local HintRecords::DeferredFrees* deferred_frees = nullptr;

}  // namespace

HintRecords::DeferredFrees::DeferredFrees() : outer_(deferred_frees) { deferred_frees = this; }

HintRecords::DeferredFrees::~DeferredFrees() {
  deferred_frees = outer_;
  for (void* buffer : buffers_) std::free(buffer);
}

void HintRecords::Retire(void* buffer) {
  if (buffer == nullptr) return;
  if (deferred_frees != nullptr) {
    try {
      deferred_frees->buffers_.push_back(buffer);
      return;
    } catch (const std::bad_alloc&) {
      // No room to keep it: free it now.
    }
  }
  std::free(buffer);
}

HintRecords::~HintRecords() { Clear(); }

void HintRecords::Clear() {
  for (Page& p : pages_) Free(p);
  std::vector<uint32_t>().swap(flat_);
  far_.clear();
  std::vector<Page>().swap(pages_);
  std::vector<uint32_t>().swap(page_numbers_);
  entries_ = 0;
}

void HintRecords::Free(Page& p) {
  std::free(p.pairs);
  p.pairs = nullptr;
  if (p.dense != nullptr) {
    for (uint32_t i = 0; i < kPageSlots; ++i) {
      if (p.dense[i].cap != 0) std::free(p.dense[i].heap);
    }
    delete[] p.dense;
    p.dense = nullptr;
  }
}

HintRecords::Page& HintRecords::OpenPage(uint32_t page) {
  // Both tables hold 1 + the page's index in pages_ (0: none yet).
  uint32_t* at = nullptr;
  if (page < kFlatPages) {
    if (page >= flat_.size()) {
      flat_.resize(std::min<size_t>(std::max<size_t>(page + 1, flat_.size() * 2), kFlatPages), 0);
    }
    if (flat_[page] != 0) return pages_[flat_[page] - 1];
    at = &flat_[page];
  } else {
    auto it = far_.try_emplace(page, 0).first;
    if (it->second != 0) return pages_[it->second - 1];
    at = &it->second;
  }
  pages_.emplace_back();
  page_numbers_.push_back(page);
  *at = static_cast<uint32_t>(pages_.size());
  return pages_.back();
}

void HintRecords::AppendSparse(Page& p, uint8_t low, uint16_t hint) {
  if (p.size == p.cap) {
    const uint32_t cap = GrownRoom(p.cap, 16);
    auto* next = static_cast<uint8_t*>(std::malloc(PairBytes(cap)));
    if (next == nullptr) OutOfMemory();
    if (p.size != 0) {
      std::memcpy(next, p.pairs, p.size);
      std::memcpy(next + cap + (cap & 1), p.hints(), size_t{2} * p.size);
    }
    Retire(p.pairs);
    p.pairs = next;
    p.cap = cap;
  }
  p.pairs[p.size] = low;
  auto* hints = reinterpret_cast<uint16_t*>(p.pairs + p.cap + (p.cap & 1));
  hints[p.size] = hint;
  ++p.size;
}

void HintRecords::AppendDense(SlotRecord& r, uint16_t hint) {
  if (r.cap == 0 && r.size < 4) {
    r.inline_hints[r.size++] = hint;
    return;
  }
  if (r.size == r.cap || r.cap == 0) {
    // Sizes of 8k + 4 hints fill the allocator's 16-byte steps; small
    // records double, larger ones grow by a quarter.
    const uint32_t cap = r.cap == 0 ? 12 : r.cap < 64 ? 2 * r.cap + 4 : GrownRoom(r.cap, 8);
    auto* next = static_cast<uint16_t*>(std::malloc(size_t{2} * cap));
    if (next == nullptr) OutOfMemory();
    std::memcpy(next, r.data(), size_t{2} * r.size);
    if (r.cap != 0) Retire(r.heap);
    r.heap = next;
    r.cap = cap;
  }
  r.heap[r.size++] = hint;
}

void HintRecords::MakeDense(Page& p) {
  auto* dense = new SlotRecord[kPageSlots];
  const uint16_t* hints = p.hints();
  for (uint32_t i = 0; i < p.size; ++i) AppendDense(dense[p.pairs[i]], hints[i]);
  Retire(p.pairs);
  p.pairs = nullptr;
  p.size = 0;
  p.cap = 0;
  p.dense = dense;
}

void HintRecords::AppendTo(Page& p, uint8_t low, uint16_t hint) {
  if (p.dense == nullptr && p.size >= kDensePage) MakeDense(p);
  if (p.dense != nullptr) {
    AppendDense(p.dense[low], hint);
  } else {
    AppendSparse(p, low, hint);
  }
}

void HintRecords::Append(uint32_t slot, uint16_t hint) {
  AppendTo(OpenPage(slot >> kPageBits), static_cast<uint8_t>(slot), hint);
  ++entries_;
}

void HintRecords::AppendAll(std::span<const uint32_t> slots, std::span<const uint16_t> hints) {
  const size_t n = std::min(slots.size(), hints.size());
  if (n < 64) {
    for (size_t i = 0; i < n; ++i) Append(slots[i], hints[i]);
    return;
  }
  // The page of every entry (made when new), then the entries by page in
  // batch order (a counting sort), then page by page into the records.
  std::vector<uint32_t> page_of(n);
  for (size_t i = 0; i < n; ++i) {
    page_of[i] = static_cast<uint32_t>(&OpenPage(slots[i] >> kPageBits) - pages_.data());
  }
  std::vector<uint32_t> at(pages_.size() + 1, 0);
  for (const uint32_t k : page_of) ++at[k + 1];
  for (size_t k = 1; k < at.size(); ++k) at[k] += at[k - 1];
  std::vector<uint8_t> lows(n);
  std::vector<uint16_t> sorted(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t to = at[page_of[i]]++;
    lows[to] = static_cast<uint8_t>(slots[i]);
    sorted[to] = hints[i];
  }
  // at[k] now ends page k's run, which starts where page k - 1's ended.
  uint32_t from = 0;
  for (size_t k = 0; k < pages_.size(); ++k) {
    const uint32_t to = at[k];
    Page& p = pages_[k];
    // A dense page's record headers stay in the cache through its run; the
    // place of each hint is fetched a few entries ahead.
    constexpr uint32_t kAhead = 16;
    for (uint32_t i = from; i < to; ++i) {
      if (p.dense != nullptr && i + kAhead < to) {
        const SlotRecord& r = p.dense[lows[i + kAhead]];
        if (r.cap != 0) __builtin_prefetch(r.heap + r.size, 1);
      }
      AppendTo(p, lows[i], sorted[i]);
    }
    from = to;
  }
  entries_ += n;
}

size_t HintRecords::Count(uint32_t slot) const {
  size_t n = 0;
  ForEach(slot, [&n](uint16_t) { ++n; });
  return n;
}

size_t HintRecords::HeapBytes() const {
  size_t bytes = flat_.capacity() * sizeof(uint32_t) + pages_.capacity() * sizeof(Page) +
                 page_numbers_.capacity() * sizeof(uint32_t) +
                 far_.size() * (sizeof(std::pair<const uint32_t, uint32_t>) + 2 * sizeof(void*)) +
                 far_.bucket_count() * sizeof(void*);
  for (const Page& p : pages_) {
    if (p.pairs != nullptr) bytes += PairBytes(p.cap);
    if (p.dense != nullptr) {
      bytes += kPageSlots * sizeof(SlotRecord);
      for (uint32_t i = 0; i < kPageSlots; ++i) bytes += size_t{2} * p.dense[i].cap;
    }
  }
  return bytes;
}

}  // namespace mirvanta::memory
