/*
 * Puts the built-in unloaders, vectors first and then sets, into the caller's registries under
 * their own names, handing each over with std::move rather than keeping it for reuse.
 */
#include "internal/hv/proto_init.h"

#include "internal/hv/proto_unload.h"

namespace mirvanta::hv {

void RegisterBuiltinUnloaders(base::Registry<const HyperBinaryProtoUnloader>& vectors,
                              base::Registry<const HyperBinarySetProtoUnloader>& sets) {
  for (auto& [name, unloader] : proto_internal::BuiltinHyperBinaryUnloaders()) {
    vectors.Put(name, std::move(unloader));
  }
  for (auto& [name, unloader] : proto_internal::BuiltinHyperBinarySetUnloaders()) {
    sets.Put(name, std::move(unloader));
  }
}

}  // namespace mirvanta::hv
