// Cell: one stored entry as the memory sees it.
#ifndef MIRVANTA_MEMORY_CELL_H_
#define MIRVANTA_MEMORY_CELL_H_

#include <cstdint>

#include "internal/base/object.h"
#include "internal/memory/bytes.h"

namespace mirvanta::memory {

// A plain record. `key` is the marshalled memory key; `value` the stored
// bytes (absent when a scan's consumer asked for no values); `version` the
// version the substrate gave the entry at commit (ignored on writes: the
// substrate assigns versions); `expiration` seconds since the Unix epoch
// after which the entry is gone, 0 for never; `meta` one byte of user
// metadata (an item's category number).
//
// A cell is empty when its key and value are both absent; a point read of a
// missing key gives the empty cell. A default cell is empty.
class Cell final : public base::Object {
 public:
  Cell() = default;
  Cell(Bytes k, Bytes v, uint64_t ver = 0, uint64_t exp = 0, uint8_t m = 0)
      : key(std::move(k)), value(std::move(v)), version(ver), expiration(exp), meta(m) {}
  Cell(const Cell&) = default;
  Cell& operator=(const Cell&) = default;
  Cell(Cell&&) noexcept = default;
  Cell& operator=(Cell&&) noexcept = default;

  Bytes key;
  Bytes value;
  uint64_t version = 0;
  uint64_t expiration = 0;
  uint8_t meta = 0;
};

// True when the cell has neither a key nor a value; a present key or value
// of length 0 makes it non-empty.
inline bool IsEmptyCell(const Cell& c) { return c.key.absent() && c.value.absent(); }

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_CELL_H_
