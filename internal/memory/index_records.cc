#include "internal/memory/index_records.h"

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
