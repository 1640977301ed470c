// The one model a store holds. Every code a composite producer writes (the
// composite, its members, its step, root or target) and every probe the
// prober counts must be of the store's model: bits of a wider model would
// be impressed at positions beyond the store's width, and a stored item of
// another model could never be matched as a whole. Such codes are refused
// before anything is written, impressed or scanned, rather than stored or
// answered with an empty list.
#ifndef MIRVANTA_MEMORY_STORE_MODEL_H_
#define MIRVANTA_MEMORY_STORE_MODEL_H_

#include <memory>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/model.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory {

// "model mismatch?" (InvalidArgument, the algebra's own refusal of mixed
// models) unless `code` is of `model`.
inline base::Error CheckModel(const hv::HyperBinary& code, hv::Model model) {
  if (code.Model() == model) return base::Error();
  return base::Error::New(base::Code::InvalidArgument, "model mismatch?");
}

// The model of the store behind `view`; a view without substrate is refused.
inline base::Result<hv::Model> StoreModel(SubstrateView& view) {
  std::shared_ptr<Substrate> host = view.Host();
  if (!host) return base::Error::Refuse(base::Misuse::Missing, "view without substrate?");
  return host->SO().Model();
}

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_STORE_MODEL_H_
