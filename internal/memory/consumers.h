// What a scan does with each delivered cell: the consumer interface and the
// consumers the memory itself provides.
//
// The cell handed to Consume, its key and value bytes included, belongs to
// the substrate and is valid only during the call; a consumer copies what it
// keeps (copying a Cell or its Bytes copies the bytes; decoding a chunk
// copies it too). Cell contents are outside data: any key and value may
// have been written through a view, and every consumer here checks what it
// decodes.
#ifndef MIRVANTA_MEMORY_CONSUMERS_H_
#define MIRVANTA_MEMORY_CONSUMERS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/memory/cell.h"
#include "internal/memory/code_picker.h"

namespace mirvanta::memory {

class SubstrateView;

class CellConsumer : public virtual base::Object {
 public:
  // Called once per delivered cell with the view being scanned. A failure
  // ends the scan and is what the scan returns, unchanged.
  virtual base::Error Consume(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                              const Cell& c) = 0;
  // Whether Consume needs the cell's value; a consumer that does not spares
  // the substrate every value read.
  virtual bool ValueNeeded() const = 0;
};

// A function of (ctx, cell) as a consumer; needs values; the view is not
// passed on. Without a function it consumes every cell and succeeds.
class CellConsumerFunc final : public CellConsumer {
 public:
  using Func = std::function<base::Error(const std::shared_ptr<base::Context>& ctx, const Cell& c)>;
  explicit CellConsumerFunc(Func f) : f_(std::move(f)) {}
  base::Error Consume(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                      const Cell& c) override;
  bool ValueNeeded() const override { return true; }

 private:
  Func f_;
};

// A function of (ctx, key, version, meta) as a consumer; needs no values.
// Without a function it consumes every cell and succeeds.
class WithoutContent final : public CellConsumer {
 public:
  using Func = std::function<base::Error(const std::shared_ptr<base::Context>& ctx,
                                         std::string_view key, uint64_t version, uint8_t meta)>;
  explicit WithoutContent(Func f = nullptr) : f_(std::move(f)) {}
  base::Error Consume(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                      const Cell& c) override;
  bool ValueNeeded() const override { return false; }

 private:
  Func f_;
};

// Over item-memory cells: each cell's chunk and its rebuilt elemental code
// go to the pick callback, whose result is returned unchanged.
// Failures: the key's own Unmarshal failure; "not item memory key?"
// (Aborted) for a cell of another kind; "proto.Unmarshal: %v"
// (FailedPrecondition) for a value that is not a chunk; "failed to get
// elemental: %v" (FailedPrecondition) when the elemental code cannot be
// rebuilt (a chunk without one among them).
class ElementalFromItemMemory final : public CellConsumer {
 public:
  explicit ElementalFromItemMemory(OnPickedCode callback) : callback_(std::move(callback)) {}
  base::Error Consume(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                      const Cell& c) override;
  bool ValueNeeded() const override { return true; }

 private:
  OnPickedCode callback_;
};

// Over jump-memory cells: the referenced item's chunk is read through the
// view, its elemental code rebuilt, the jump cell's reference put into the
// item's chunk, and both go to the pick callback. A jump cell whose item
// does not exist (never written, or deleted) is passed over and the scan
// goes on. Failures: the key's Unmarshal failure; "not jump memory key?"
// (Aborted); "not exists: %v" (FailedPrecondition) when the item cannot be
// read; "failed to get elemental: %v" and "proto.Unmarshal: %v"
// (FailedPrecondition) as above, the latter also for the jump cell's own
// value.
class ElementalFromJumpMemory final : public CellConsumer {
 public:
  explicit ElementalFromJumpMemory(OnPickedCode callback) : callback_(std::move(callback)) {}
  base::Error Consume(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                      const Cell& c) override;
  bool ValueNeeded() const override { return true; }

 private:
  OnPickedCode callback_;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_CONSUMERS_H_
