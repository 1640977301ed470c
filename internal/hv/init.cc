/*
 * Runs the self-test and then each model's identity hash inside a static initializer, which C++
 * executes once even under concurrent calls.
 */
#include "internal/hv/init.h"

#include "internal/hv/model.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {

base::Error Initialize() {
  static const base::Error outcome = [] {
    base::Error err = StudioSeedSelfTest();
    if (!err.ok()) return err;
    for (int m = 0; m < kModelCount; ++m) IdentityHash(static_cast<Model>(m));
    return base::Error();
  }();
  return outcome;
}

}  // namespace mirvanta::hv
