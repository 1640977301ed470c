// The entries of the handle table (all of them keep the interpreter lock).
#include "python/mirvanta/ext/python.h"

#include <climits>
#include <cstdint>

#include "python/mirvanta/ext/handles.h"
#include "python/mirvanta/ext/held_bytes.h"
#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

namespace {

// The entry waits for the module's initialisation before it is called, and
// that wait is all ModuleInit does.
void ModuleInit() {}

// Runs the table's freeing with the interpreter lock let go of. A daemon
// thread that takes the lock back while the interpreter ends is ended
// there by the interpreter, with an unwinding that passes through the
// table's DecRef, which holds no lock of its own at that point.
void WithoutInterpreterLock(void (*work)(void*), void* arg) {
  PyThreadState* state = PyEval_SaveThread();
  work(arg);
  PyEval_RestoreThread(state);
}

constexpr Freeing kFreeing{&HeldBytes, &WithoutInterpreterLock};

// A store, a view or a database is gone when DecRef returns; a large result
// is freed here too, each with the interpreter lock let go of meanwhile;
// the light drops wait for the next lock-releasing call of any thread.
void DecRef(int64_t handle) { Handles().DecRef(handle, kFreeing); }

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
