// Test helpers of the index tests: a guard that gives both layout settings
// back their values when a test that replaces them ends.
#ifndef MIRVANTA_MEMORY_INDEX_TESTING_H_
#define MIRVANTA_MEMORY_INDEX_TESTING_H_

#include "internal/memory/index_entry.h"

namespace mirvanta::memory {

class PrototypeGuard {
 public:
  PrototypeGuard()
      : main_(IndexEntryPrototype16()->Load()), debug_(IndexEntryPrototype16Debug()->Load()) {}
  ~PrototypeGuard() {
    IndexEntryPrototype16()->Store(main_);
    IndexEntryPrototype16Debug()->Store(debug_);
  }
  PrototypeGuard(const PrototypeGuard&) = delete;
  PrototypeGuard& operator=(const PrototypeGuard&) = delete;

 private:
  IndexEntryLayout main_;
  IndexEntryLayout debug_;
};

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_INDEX_TESTING_H_
