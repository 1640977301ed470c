// The entries of the handle table (all of them keep the interpreter lock).
#include "python/mirvanta/ext/python.h"

#include <climits>
#include <cstdint>

#include "python/mirvanta/ext/handles.h"
#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

namespace {

// The entry waits for the module's initialisation before it is called, and
// that wait is all ModuleInit does.
void ModuleInit() {}

void DecRef(int64_t handle) { Handles().DecRef(handle); }

void IncRef(int64_t handle) { Handles().IncRef(handle); }

int NumHandles() {
  int64_t n = Handles().NumHandles();
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

}  // namespace

std::vector<Record> HandleEntries() {
  return {
      Entry<&ModuleInit, Lock::kKeep>::Make("ModuleInit"),
      Entry<&DecRef, Lock::kKeep, "handle">::Make("DecRef"),
      Entry<&IncRef, Lock::kKeep, "handle">::Make("IncRef"),
      Entry<&NumHandles, Lock::kKeep>::Make("NumHandles"),
  };
}

}  // namespace mirvanta::ext
