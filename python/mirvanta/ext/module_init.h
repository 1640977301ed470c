// The module's one-time initialisation: it starts when the shared library is
// loaded, on its own thread, and every entry waits for it before proceeding.
#ifndef MIRVANTA_EXT_MODULE_INIT_H_
#define MIRVANTA_EXT_MODULE_INIT_H_

#include "python/mirvanta/ext/init_gate.h"

namespace mirvanta::ext {

// The environment variable that switches on the trace of the handle table
// (any non-empty value); read once, during the initialisation.
inline constexpr const char* kTraceVariable = "MIRVANTA_HV_TRACE";

// The gate of the module's initialisation (already started at load).
InitGate& ModuleInitialisation();

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_MODULE_INIT_H_
