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
  uint32_t* at = nullptr;
  if (page < kFlatPages) {
    if (page >= flat_.size()) {
      flat_.resize(std::min<size_t>(std::max<size_t>(page + 1, flat_.size() * 2), kFlatPages), 0);
    }
    if (flat_[page] != 0) return pages_[flat_[page] - 1];
    at = &flat_[page];
  } else {
    auto [it, fresh] = far_.try_emplace(page, 0);
    if (!fresh) return pages_[it->second];
  }
  pages_.emplace_back();
  page_numbers_.push_back(page);
  const auto k = static_cast<uint32_t>(pages_.size() - 1);
  if (at != nullptr) {
    *at = k + 1;
  } else {
    far_[page] = k;
  }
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
    std::free(p.pairs);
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
    if (r.cap != 0) std::free(r.heap);
    r.heap = next;
    r.cap = cap;
  }
  r.heap[r.size++] = hint;
}

void HintRecords::MakeDense(Page& p) {
  auto* dense = new SlotRecord[kPageSlots];
  const uint16_t* hints = p.hints();
  for (uint32_t i = 0; i < p.size; ++i) AppendDense(dense[p.pairs[i]], hints[i]);
  std::free(p.pairs);
  p.pairs = nullptr;
  p.size = 0;
  p.cap = 0;
  p.dense = dense;
}

void HintRecords::Append(uint32_t slot, uint16_t hint) {
  Page& p = OpenPage(slot >> kPageBits);
  const auto low = static_cast<uint8_t>(slot);
  if (p.dense == nullptr && p.size >= kDensePage) MakeDense(p);
  if (p.dense != nullptr) {
    AppendDense(p.dense[low], hint);
  } else {
    AppendSparse(p, low, hint);
  }
  ++entries_;
}

void HintRecords::AppendAll(std::span<const uint32_t> slots, std::span<const uint16_t> hints) {
  // Two stages ahead of the append: the slot's record header, then the
  // place in its buffer where the hint goes.
  constexpr size_t kAhead = 16;
  const size_t n = std::min(slots.size(), hints.size());
  auto record_of = [this](uint32_t slot) -> SlotRecord* {
    uint32_t page = slot >> kPageBits;
    if (page >= kFlatPages || page >= flat_.size() || flat_[page] == 0) return nullptr;
    Page& p = pages_[flat_[page] - 1];
    return p.dense == nullptr ? nullptr : &p.dense[static_cast<uint8_t>(slot)];
  };
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) {
      if (const SlotRecord* r = record_of(slots[i + 2 * kAhead])) __builtin_prefetch(r);
    }
    if (i + kAhead < n) {
      if (const SlotRecord* r = record_of(slots[i + kAhead]); r != nullptr && r->cap != 0) {
        __builtin_prefetch(r->heap + r->size, 1);
      }
    }
    Append(slots[i], hints[i]);
  }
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
