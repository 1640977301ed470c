#include "python/mirvanta/ext/module_init.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "api/registry.h"
#include "internal/hv/init.h"
#include "python/mirvanta/ext/handles.h"

namespace mirvanta::ext {

namespace {

base::Error ReadTraceSwitch() {
  const char* value = std::getenv(kTraceVariable);
  Handles().SetTrace(value != nullptr && value[0] != '\0' ? stdout : nullptr);
  return base::Error();
}

base::Error RegisterSchema() {
  api::EnsureRegistered();
  return base::Error();
}

// The steps, in the order the subsystems build on one another: the schema,
// then the vector core (whose studio-seed self-test may fail the module).
std::vector<InitGate::Step> Steps() {
  return {
      RegisterSchema,
      hv::Initialize,
      ReadTraceSwitch,
  };
}

// Starts the initialisation while the library is being loaded. This object
// has default priority, so it is constructed after the prioritised
// registrations of the message runtime that the steps rely on.
struct StartAtLoad {
  StartAtLoad() { ModuleInitialisation().Start(Steps()); }
} start_at_load;

}  // namespace

InitGate& ModuleInitialisation() {
  static InitGate* gate = new InitGate();  // never destroyed: nothing runs at unload
  return *gate;
}

}  // namespace mirvanta::ext
