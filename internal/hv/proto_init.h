// Start-up of the message forms: the built-in unloaders of proto_unload.h go
// into the two registries under the names of their hint values. The
// registries run this once, when they are first reached, which the library
// makes happen while it loads; every lookup and registration therefore comes
// after it.
#ifndef MIRVANTA_HV_PROTO_INIT_H_
#define MIRVANTA_HV_PROTO_INIT_H_

#include "internal/base/registry.h"
#include "internal/hv/proto_registry.h"

namespace mirvanta::hv {

void RegisterBuiltinUnloaders(base::Registry<const HyperBinaryProtoUnloader>& vectors,
                              base::Registry<const HyperBinarySetProtoUnloader>& sets);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PROTO_INIT_H_
