// PickRange: the paging of a memory read. It wraps a pick callback so that
// the codes a picker reports are numbered from 0 and only those numbered
// start to start + limit - 1 reach the wrapped callback.
#ifndef MIRVANTA_MEMORY_PICK_RANGE_H_
#define MIRVANTA_MEMORY_PICK_RANGE_H_

#include <cstdint>

#include "internal/memory/code_picker.h"

namespace mirvanta::memory {

// A call numbered below `start` does nothing and succeeds; a call numbered
// start to start + limit - 1 goes to `callback` and returns its result;
// every later call returns the bare OutOfRange, which stops the picker.
// With `limit` 0 every call from `start` on goes to `callback`. Every call
// counts, the skipped ones and the stopped one too; start + limit does not
// wrap. The returned callback keeps its count, so it serves one pick.
OnPickedCode PickRange(uint32_t start, uint32_t limit, OnPickedCode callback);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PICK_RANGE_H_
