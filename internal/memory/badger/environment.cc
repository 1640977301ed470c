/*
 * Gives the variable its default only if the environment has none, and reports on the stream which
 * case it met.
 */
#include "internal/memory/badger/environment.h"

#include <cstdlib>
#include <mutex>

namespace mirvanta::badger {

base::Error ApplyEnvironmentStep(std::FILE* out) {
  // A variable set to an empty value counts as set and is kept.
  if (const char* value = std::getenv(kMaxProcsVariable)) {
    std::fprintf(out, "%s is already set: %s\n", kMaxProcsVariable, value);
  } else {
    if (::setenv(kMaxProcsVariable, kMaxProcsDefault, 0) != 0) {
      return base::Error::New(base::Code::Internal,
                              base::Sprintf("setenv %s", kMaxProcsVariable));
    }
    std::fprintf(out, "%s set to %s for this invocation\n", kMaxProcsVariable, kMaxProcsDefault);
  }
  std::fflush(out);
  return base::Error();
}

base::Error PrepareEnvironment() {
  static std::once_flag once;
  static base::Error outcome;
  // Concurrent callers wait here until the first has stored the outcome.
  std::call_once(once, [] { outcome = ApplyEnvironmentStep(stdout); });
  return outcome;
}

}  // namespace mirvanta::badger
