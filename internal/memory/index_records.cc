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
      // The room first, so that a failed allocation leaves the cell unused.
      c.record.reserve(first_room);
      c.used = true;
      c.slot = slot;
      ++used_;
      return c.record;
    }
  }
}

void IndexRecords::Truncate(uint32_t slot, size_t size) {
  if (cells_.empty()) return;
  const size_t mask = cells_.size() - 1;
  for (size_t i = Home(slot);; i = (i + 1) & mask) {
    Cell& c = cells_[i];
    if (!c.used) return;
    if (c.slot == slot) {
      if (size < c.record.size()) c.record.resize(size);
      return;
    }
  }
}

void IndexRecords::swap(IndexRecords& other) noexcept {
  cells_.swap(other.cells_);
  std::swap(used_, other.used_);
  std::swap(shift_, other.shift_);
}

// The new table is made whole before the old one is given up, so that a
// failed allocation leaves every record where it was.
void IndexRecords::Grow() {
  const size_t size = cells_.empty() ? kFirstCells : cells_.size() * 2;
  std::vector<Cell> next(size);
  shift_ = 64;
  for (size_t n = size; n > 1; n >>= 1) --shift_;
  const size_t mask = size - 1;
  for (Cell& c : cells_) {
    if (!c.used) continue;
    size_t i = Home(c.slot);
    while (next[i].used) i = (i + 1) & mask;
    next[i] = std::move(c);
  }
  cells_.swap(next);
}

}  // namespace mirvanta::memory

namespace mirvanta::memory {
namespace {

// Room of a grown buffer: a quarter more, at least `step` more.
uint32_t GrownRoom(uint32_t cap, uint32_t step) { return cap + std::max(step, cap / 4); }

size_t PairBytes(uint32_t cap) { return cap + (cap & 1) + size_t{2} * cap; }

// Buffers come from operator new, which throws std::bad_alloc when there is
// no memory, and go back through operator delete.
void* Allocate(size_t bytes) { return ::operator new(bytes); }
void Deallocate(void* buffer) { ::operator delete(buffer); }

// Room for one more element, grown geometrically, so that the push_back
// that follows cannot fail.
template <typename T>
void MakeRoomForOne(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

thread_local HintRecords::DeferredFrees* deferred_frees = nullptr;

}  // namespace

HintRecords::DeferredFrees::DeferredFrees() : outer_(deferred_frees) { deferred_frees = this; }

HintRecords::DeferredFrees::~DeferredFrees() {
  deferred_frees = outer_;
  for (void* buffer : buffers_) Deallocate(buffer);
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
  Deallocate(buffer);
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

void HintRecords::swap(HintRecords& other) noexcept {
  flat_.swap(other.flat_);
  far_.swap(other.far_);
  pages_.swap(other.pages_);
  page_numbers_.swap(other.page_numbers_);
  std::swap(entries_, other.entries_);
}

void HintRecords::FreeDense(SlotRecord* dense) {
  for (uint32_t i = 0; i < kPageSlots; ++i) {
    if (dense[i].cap != 0) Deallocate(dense[i].heap);
  }
  delete[] dense;
}

void HintRecords::Free(Page& p) {
  Deallocate(p.pairs);
  p.pairs = nullptr;
  if (p.dense != nullptr) {
    FreeDense(p.dense);
    p.dense = nullptr;
  }
}

// Every allocation comes before the first change, so that a failed one
// leaves the tables as they were (a far page's placeholder of 0 reads as
// no page).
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
  MakeRoomForOne(pages_);
  MakeRoomForOne(page_numbers_);
  pages_.emplace_back();
  page_numbers_.push_back(page);
  *at = static_cast<uint32_t>(pages_.size());
  return pages_.back();
}

void HintRecords::AppendSparse(Page& p, uint8_t low, uint16_t hint) {
  if (p.size == p.cap) {
    const uint32_t cap = GrownRoom(p.cap, 16);
    auto* next = static_cast<uint8_t*>(Allocate(PairBytes(cap)));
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
    auto* next = static_cast<uint16_t*>(Allocate(size_t{2} * cap));
    std::memcpy(next, r.data(), size_t{2} * r.size);
    if (r.cap != 0) Retire(r.heap);
    r.heap = next;
    r.cap = cap;
  }
  r.heap[r.size++] = hint;
}

// The dense records are made whole before the page takes them: a failed
// allocation frees them and leaves the page sparse, as it was.
void HintRecords::MakeDense(Page& p) {
  auto* dense = new SlotRecord[kPageSlots];
  const uint16_t* hints = p.hints();
  try {
    for (uint32_t i = 0; i < p.size; ++i) AppendDense(dense[p.pairs[i]], hints[i]);
  } catch (...) {
    FreeDense(dense);
    throw;
  }
  Retire(p.pairs);
  p.pairs = nullptr;
  p.size = 0;
  p.cap = 0;
  p.dense = dense;
}

// Either appends or, when an allocation fails, leaves the page holding the
// same entries (dense perhaps, where it was sparse).
void HintRecords::AppendTo(Page& p, uint8_t low, uint16_t hint) {
  if (p.dense == nullptr && p.size >= kDensePage) MakeDense(p);
  if (p.dense != nullptr) {
    AppendDense(p.dense[low], hint);
  } else {
    AppendSparse(p, low, hint);
  }
}

// Takes back the last entry of slot `low` of `p`, which must be the last
// entry appended to the page. Buffers keep their room.
void HintRecords::DropLast(Page& p, uint8_t low) {
  if (p.dense != nullptr) {
    --p.dense[low].size;
  } else {
    --p.size;
  }
}

void HintRecords::Append(uint32_t slot, uint16_t hint) {
  AppendTo(OpenPage(slot >> kPageBits), static_cast<uint8_t>(slot), hint);
  ++entries_;
}

// When an allocation fails midway, the entries of the batch appended so
// far are taken back, last first, and the failure goes on to the caller:
// the records hold what they held before (pages the batch opened stay, with
// no entries, and read as none).
void HintRecords::AppendAll(std::span<const uint32_t> slots, std::span<const uint16_t> hints) {
  const size_t n = std::min(slots.size(), hints.size());
  if (n < 64) {
    size_t i = 0;
    try {
      for (; i < n; ++i) {
        AppendTo(OpenPage(slots[i] >> kPageBits), static_cast<uint8_t>(slots[i]), hints[i]);
      }
    } catch (...) {
      while (i-- > 0) {
        DropLast(pages_[PageIndex(slots[i] >> kPageBits)], static_cast<uint8_t>(slots[i]));
      }
      throw;
    }
    entries_ += n;
    return;
  }
  // The page of every entry (made when new), then the entries by page in
  // batch order (a counting sort), then page by page into the records.
  std::vector<uint32_t> page_of(n);
  for (size_t i = 0; i < n; ++i) {
    // OpenPage may move pages_, so its place is read once it has returned.
    Page& page = OpenPage(slots[i] >> kPageBits);
    page_of[i] = static_cast<uint32_t>(&page - pages_.data());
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
  size_t k = 0;
  uint32_t from = 0;
  uint32_t i = 0;
  try {
    for (; k < pages_.size(); ++k) {
      const uint32_t to = at[k];
      Page& p = pages_[k];
      // A dense page's record headers stay in the cache through its run;
      // the place of each hint is fetched a few entries ahead.
      constexpr uint32_t kAhead = 16;
      for (i = from; i < to; ++i) {
        if (p.dense != nullptr && i + kAhead < to) {
          const SlotRecord& r = p.dense[lows[i + kAhead]];
          if (r.cap != 0) __builtin_prefetch(r.heap + r.size, 1);
        }
        AppendTo(p, lows[i], sorted[i]);
      }
      from = to;
    }
  } catch (...) {
    // Entries [0, i) of the sorted runs went in; back, page by page.
    for (;;) {
      while (i > from) {
        --i;
        DropLast(pages_[k], lows[i]);
      }
      if (k == 0) break;
      --k;
      from = k == 0 ? 0 : at[k - 1];
      i = at[k];
    }
    throw;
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
