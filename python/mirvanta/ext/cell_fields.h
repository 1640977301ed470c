// The byte fields of a Cell as Python reaches them: the aliasing handles of
// memory_Cell_Key_Get and memory_Cell_Value_Get, and the guard that keeps
// every reader of a field whole.
//
// A cell's key and value are replaced (take-over setters) and appended to
// (sequence entries on an aliasing handle) only by lock-keeping entries,
// which hold the interpreter lock and the cell-field lock both. Readers hold
// either: the view entries copy a cell holding the interpreter lock, an
// aliasing handle read by an entry that released it holds the cell-field
// lock. So no reader ever sees a field half replaced or reads a block that
// a replacement freed: what it copied keeps its block alive.
#ifndef MIRVANTA_EXT_CELL_FIELDS_H_
#define MIRVANTA_EXT_CELL_FIELDS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/slice.h"
#include "internal/memory/bytes.h"
#include "internal/memory/cell.h"
#include "python/mirvanta/ext/slice_object.h"

namespace mirvanta::ext {

// The one lock of every cell field that Python can reach.
inline std::mutex& CellFieldLock() {
  static std::mutex mu;
  return mu;
}

using CellField = memory::Bytes memory::Cell::*;

// The field `field` of `cell` as a byte-sequence header, the cell keeping
// it: element writes through the header change the field's bytes, appends
// change the field, and a later take-over of the field is seen by the next
// read. The handle keeps its cell alive.
class CellFieldPlace final : public HeaderPlace<uint8_t> {
 public:
  CellFieldPlace(std::shared_ptr<memory::Cell> cell, CellField field)
      : cell_(std::move(cell)), field_(field) {}

  // None while the field is absent (never set, or given no sequence).
  std::optional<base::Slice<uint8_t>> Find() const override {
    std::lock_guard lock(CellFieldLock());
    const memory::Bytes& bytes = (*cell_).*field_;
    if (bytes.absent()) return std::nullopt;
    return bytes.ToSlice();
  }

  // Runs holding the interpreter lock (a lock-keeping append), so the view
  // entries' copies never overlap it.
  void Append(uint8_t byte) override {
    std::lock_guard lock(CellFieldLock());
    memory::Bytes& bytes = (*cell_).*field_;
    base::Slice<uint8_t> header = bytes.ToSlice();
    header.Append(byte);
    bytes = memory::Bytes::Share(std::move(header));
  }

  // Makes the field view a block of its own, so that the header that
  // Header() gives is the field's own storage. Called by the getter, which
  // holds the interpreter lock; an absent field stays absent (the cell stays
  // empty until something is appended).
  static void ShareInPlace(memory::Cell& cell, CellField field) {
    std::lock_guard lock(CellFieldLock());
    memory::Bytes& bytes = cell.*field;
    if (bytes.present() && !bytes.shared()) bytes = memory::Bytes::Share(bytes.ToSlice());
  }

 private:
  std::shared_ptr<memory::Cell> cell_;
  CellField field_;
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_CELL_FIELDS_H_
