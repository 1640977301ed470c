#include "python/mirvanta/ext/module_init.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/registry.h"
#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/init.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/badger/environment.h"
#include "python/mirvanta/ext/handles.h"

namespace mirvanta::ext {

namespace {

// Vectors show their own one-line text in trace lines; everything else its
// address.
std::string Describe(const base::Object& object) {
  if (auto* vector = dynamic_cast<const hv::HyperBinary*>(&object)) return vector->String();
  return base::Sprintf("%p", static_cast<const void*>(&object));
}

base::Error ReadTraceSwitch() {
  const char* value = std::getenv(kTraceVariable);
  if (value != nullptr && value[0] != '\0') Handles().SetTrace(stdout, Describe);
  return base::Error();
}

base::Error RegisterSchema() {
  api::EnsureRegistered();
  return base::Error();
}

// The steps, in the order the subsystems build on one another: the schema,
// the vector core (whose studio-seed self-test may fail the module), the
// memory's index kinds, then the store's environment step, which writes its
// one line to standard output before any entry can return.
std::vector<InitGate::Step> Steps() {
  return {
      RegisterSchema,
      hv::Initialize,
      memory::InitializeIndexKinds,
      badger::PrepareEnvironment,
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
