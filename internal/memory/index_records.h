// IndexRecords: the slot map of a session index, from a 32-bit slot to the
// packed record of the entries impressed under it.
//
// One flat open-addressing table (linear probing, power-of-two size, at most
// 3/4 full) whose cells hold the slot and the record's header, so finding a
// slot costs one cache line and appending touches only the record's bytes.
// Records grow by doubling, in place, and are never shrunk or removed. Not
// thread-safe: the index guards it.
#ifndef MIRVANTA_MEMORY_INDEX_RECORDS_H_
#define MIRVANTA_MEMORY_INDEX_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_RECORDS_H_
