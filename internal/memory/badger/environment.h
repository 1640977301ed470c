// The store's load-time environment step: the variable that bounds the
// runtime's parallel worker threads is given the value 128 when it is
// unset, and one line on standard output says what was found or done.
#ifndef MIRVANTA_BADGER_ENVIRONMENT_H_
#define MIRVANTA_BADGER_ENVIRONMENT_H_

#include <cstdio>

#include "internal/base/error.h"

namespace mirvanta::badger {

inline constexpr const char* kMaxProcsVariable = "MIRVANTA_MAXPROCS";
inline constexpr const char* kMaxProcsDefault = "128";

// Runs the step once for the process, writing its line to standard output;
// later calls do nothing and return the first call's outcome. The module
// runs it while loading, after the memory's own initialisation.
base::Error PrepareEnvironment();

// The step itself, each time it is called (for tests).
base::Error ApplyEnvironmentStep(std::FILE* out);

}  // namespace mirvanta::badger

#endif  // MIRVANTA_BADGER_ENVIRONMENT_H_
