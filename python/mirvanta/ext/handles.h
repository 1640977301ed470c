// The handle table: the process-wide map from the 64-bit handles that Python
// holds to the objects they name, with one reference count per handle.
//
// Handles are issued from 1 upward and never reused; -1 stands for no object.
// A handle starts with count 0 and stays live until a DecRef takes it from 1
// to 0 (or finds it at 0), so an object whose handle is never raised stays
// until the process ends. One reader-writer lock guards the table; nothing
// here touches the interpreter, so it may be used with or without the
// interpreter lock held.
#ifndef MIRVANTA_EXT_HANDLES_H_
#define MIRVANTA_EXT_HANDLES_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/object.h"

namespace mirvanta::ext {

// How an object enters the table: the label of the type it is registered
// as (shown in trace lines), the same type in a refusal's words ("a Set"),
// and whether it is held by value: a vector, composite or set registered
// exactly as an operation returned it through an interface, which record
// entries do not address in place. Texts are literals: they outlive the
// table. An empty `what` reads as "a <label>".
struct Registration {
  std::string_view label;
  std::string_view what;
  bool by_value = false;
};

class HandleTable {
 public:
  // One object found in the table, with what it was registered as.
  struct Found {
    std::shared_ptr<base::Object> object;
    std::string_view label;
    std::string_view what;
    bool by_value = false;
  };

  // The text form of an object in a registration's trace line.
  using Describe = std::string (*)(const base::Object& object);

  // `trace` receives one line per change of the table (null: no trace).
  explicit HandleTable(std::FILE* trace = nullptr, Describe describe = nullptr)
      : trace_(trace), describe_(describe) {}

  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Switches the trace on (to `out`) or off (null); `describe` gives the
  // text form of registered objects (null: their address). Set once, before
  // the table is used by more than one thread.
  void SetTrace(std::FILE* out, Describe describe = nullptr) {
    trace_ = out;
    describe_ = describe;
  }

  // Issues the next handle for `object` with count 0; no object gives -1 and
  // changes nothing.
  int64_t Register(const Registration& as, std::shared_ptr<base::Object> object);
  // The same, held by reference and described by its label (a literal).
  int64_t Register(std::string_view label, std::shared_ptr<base::Object> object) {
    return Register(Registration{label, {}}, std::move(object));
  }

  // The object of a live handle, or an empty Found for any other number.
  Found Lookup(int64_t handle) const;

  // Raises the count of a live handle; anything else does nothing.
  void IncRef(int64_t handle);

  // Lowers the count of a live handle and drops the handle when it reaches
  // 0. A handle already at 0 is dropped as well rather than going below 0:
  // the common "make, use, DecRef" pattern then leaks nothing. Anything that
  // is not a live handle does nothing.
  void DecRef(int64_t handle);

  // The number of live handles.
  int64_t NumHandles() const;

 private:
  struct Slot {
    std::shared_ptr<base::Object> object;
    Registration as;
    int64_t count = 0;
  };

  mutable std::shared_mutex mu_;
  int64_t last_ = 0;                          // guarded by mu_: the last handle issued
  std::unordered_map<int64_t, Slot> slots_;   // guarded by mu_
  std::FILE* trace_;
  Describe describe_;
};

// The module's one table.
HandleTable& Handles();

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_HANDLES_H_
