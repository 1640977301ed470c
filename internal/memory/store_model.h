// The one model a store holds. Every code a composite producer writes (the
// composite, its members, its step, root or target) and every probe the
// prober counts must be of the store's model: bits of a wider model would
// be impressed at positions beyond the store's width, and a stored item of
// another model could never be matched as a whole. Such codes are refused
// before anything is written, impressed or scanned, rather than stored or
// answered with an empty list.
#ifndef MIRVANTA_MEMORY_STORE_MODEL_H_
#define MIRVANTA_MEMORY_STORE_MODEL_H_

#include "internal/base/error.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/model.h"

namespace mirvanta::memory {

// "model mismatch?" (InvalidArgument, the algebra's own refusal of mixed
// models) unless `code` is of `model`.
inline base::Error CheckModel(const hv::HyperBinary& code, hv::Model model) {
  if (code.Model() == model) return base::Error();
  return base::Error::New(base::Code::InvalidArgument, "model mismatch?");
}

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_STORE_MODEL_H_
