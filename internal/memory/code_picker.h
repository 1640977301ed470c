// CodePicker: yields codes, each with the chunk it came from, to a
// callback. Every kind of query is a picker, and pickers compose.
#ifndef MIRVANTA_MEMORY_CODE_PICKER_H_
#define MIRVANTA_MEMORY_CODE_PICKER_H_

#include <functional>
#include <memory>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/object.h"
#include "internal/base/result.h"
#include "internal/hv/hyper_binary.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

class SubstrateView;

// The pick callback: one picked code and, when the code came from a stored
// item, its chunk (null otherwise). An error ends the picking.
using OnPickedCode = std::function<base::Error(const std::shared_ptr<base::Context>& ctx,
                                               const std::shared_ptr<hv::HyperBinary>& code,
                                               const std::shared_ptr<api::Chunk>& chunk)>;

class CodePicker : public virtual base::Object {
 public:
  // Calls `callback` once per picked code, on the calling thread, reading
  // through `view`. The callback's error ends the picking and comes back
  // from Pick, possibly wrapped; Aborted and OutOfRange are the stop
  // signals that the caller may count as normal completion.
  virtual base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                           const OnPickedCode& callback) = 0;
  // The picker's message form; null without an error for a picker that
  // has none (one made from a function).
  virtual base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const = 0;
};

// A picker made from a function; it has no message form.
class CodePickerFunc final : public CodePicker {
 public:
  using Func = std::function<base::Error(const std::shared_ptr<base::Context>& ctx,
                                         SubstrateView& view, const OnPickedCode& callback)>;
  explicit CodePickerFunc(Func f) : f_(std::move(f)) {}

  // A picker without a function picks nothing.
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override {
    return f_ ? f_(ctx, view, callback) : base::Error();
  }
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override {
    return std::shared_ptr<api::CodePickerProto>();
  }

 private:
  Func f_;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_CODE_PICKER_H_
