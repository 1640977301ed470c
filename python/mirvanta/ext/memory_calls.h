// The call layers that the memory interface entries and the store entries
// share. Each is written once over its receiver kind: the interface entries
// take any object that offers the interface (Receiver<memory::Memory>), the
// store entries exactly a store or a view (Exact<badger::Memory>), and both
// run the same operation of the same object.
//
// Methods whose parameters and results the families know are declared with
// Method<> directly; the parameter kinds of the memory are given here:
// a context (the background context when the handle is not live), a byte
// sequence (ByteArg), a label text, and objects that may be absent.
#ifndef MIRVANTA_EXT_MEMORY_CALLS_H_
#define MIRVANTA_EXT_MEMORY_CALLS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/memory/bytes.h"
#include "internal/memory/substrate.h"
#include "python/mirvanta/ext/families.h"
#include "python/mirvanta/ext/memory_converters.h"
#include "python/mirvanta/ext/memory_sequences.h"
#include "python/mirvanta/ext/message_converters.h"
#include "python/mirvanta/ext/results.h"

namespace mirvanta::ext {

template <>
struct MethodParam<const std::shared_ptr<base::Context>&> {
  using Kind = Ctx;
  static const std::shared_ptr<base::Context>& Pass(const Ctx& arg) { return arg.context; }
};

template <>
struct MethodParam<const memory::Bytes&> {
  using Kind = ByteArg;
  static const memory::Bytes& Pass(const ByteArg& arg) { return arg.bytes; }
};

template <>
struct MethodParam<std::string_view> {
  using Kind = std::string;
  static std::string_view Pass(const std::string& text) { return text; }
};

// An object the operation may go without (a session, a picker, a
// producer): null when the handle is not live; the operation says what it
// does then.
template <typename T>
struct MethodParam<const std::shared_ptr<T>&> {
  using Kind = Maybe<T>;
  static std::shared_ptr<T> Pass(const Maybe<T>& arg) { return arg.object.Share(); }
};

// Bytes a selector or an operation returned cross as a new byte sequence
// over the same block when they are shared, over a copy otherwise.
template <bool kValue>
struct MethodResult<memory::Bytes, kValue> {
  using Type = NewObject;
  static Type From(const memory::Bytes& bytes) { return NewSequence<uint8_t>(bytes.ToSlice()); }
};

namespace memory_calls {

// Views.

// The view is resolved and type-tested before anything starts; the discard
// then runs here or on a task of its own. A discard that overlaps another
// call on the view waits for that call, and every later call is refused.
template <typename Self>
Deferred Discard(Self self) {
  return Deferred{[view = self.object.Share()] { view->Discard(); }};
}

template <typename Self>
base::Error Scan(Self self, Ctx ctx, Live<memory::RowColumnSelector> rcs,
                 Maybe<memory::VersionSelector> vs, Live<memory::CellConsumer> cs) {
  return self->Scan(ctx.context, *rcs, vs.object.get(), *cs);
}

template <typename Self>
base::Error Set(Self self, Ctx ctx, CellCopy c, bool discardEarlierVersions) {
  return self->Set(ctx.context, c.cell, discardEarlierVersions);
}

}  // namespace memory_calls

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_MEMORY_CALLS_H_
