// The lock of a message that threads share: any number of readers or one
// writer (a decode into it) at a time, so that no reader sees a message half
// rewritten. Every holder of one message meets the same lock, whatever layer
// it works in (the Python surface decodes into messages that the memory
// reads, such as the options an index keeps); a thread holds only one such
// lock at a time.
#ifndef MIRVANTA_BASE_MESSAGE_LOCK_H_
#define MIRVANTA_BASE_MESSAGE_LOCK_H_

#include <array>
#include <cstdint>
#include <shared_mutex>

namespace mirvanta::base {

inline std::shared_mutex& MessageLock(const void* message) {
  // Never destroyed: a thread may still hold one when the process ends.
  static auto* locks = new std::array<std::shared_mutex, 64>();
  auto address = reinterpret_cast<std::uintptr_t>(message);
  return (*locks)[(address >> 4) % locks->size()];
}

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_MESSAGE_LOCK_H_
