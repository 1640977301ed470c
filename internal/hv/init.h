// Start-up of the vector core: the studio-seed self-test and the identity
// hashes of every model. Safe to call from any number of threads and any
// number of times; the work runs once and every call returns its outcome.
// The module calls it while loading and refuses to load when it fails.
#ifndef MIRVANTA_HV_INIT_H_
#define MIRVANTA_HV_INIT_H_

#include "internal/base/error.h"

namespace mirvanta::hv {

base::Error Initialize();

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_INIT_H_
