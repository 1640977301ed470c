// Registration of the schema. Every binary that links `api` registers the
// seven files of package mirvanta.api (and the Google files they import) at
// load, before main and before any of our other load-time steps that use
// them; the runtime's log is silenced in the same step. Afterwards the
// registry and the descriptors are fixed and read from any thread.
#ifndef MIRVANTA_API_REGISTRY_H_
#define MIRVANTA_API_REGISTRY_H_

#include <array>
#include <string_view>

namespace mirvanta::api {

// The schema's files in the order in which they are requested at load.
// Requesting a file registers its unregistered imports first, so they end up
// registered as annotations, hv, chunk, quenlith, memory, misc, processor.
inline constexpr std::array<std::string_view, 7> kSchemaFiles = {
    "mirvanta/api/quenlith.proto", "mirvanta/api/annotations.proto",
    "mirvanta/api/chunk.proto",    "mirvanta/api/hv.proto",
    "mirvanta/api/memory.proto",   "mirvanta/api/misc.proto",
    "mirvanta/api/processor.proto",
};

// The package's full-name prefix.
inline constexpr std::string_view kPackage = "mirvanta.api";

// Registers the schema and silences the runtime's log; load-time
// initialisation of any object file that uses the schema may call it to be
// independent of static initialisation order. Idempotent and thread-safe.
void EnsureRegistered();

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_REGISTRY_H_
