// The guard of Key records that Python threads share, and the argument
// kinds that copy a key under it.
//
// A Key is a plain record without a lock of its own. memory_Key_Unmarshal
// writes one in place while other threads' key entries copy it without the
// interpreter lock; both hold the key's guard, so a copy is never taken
// half written.
#ifndef MIRVANTA_EXT_KEY_GUARD_H_
#define MIRVANTA_EXT_KEY_GUARD_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/error.h"
#include "internal/memory/keys.h"
#include "python/mirvanta/ext/arguments.h"
#include "python/mirvanta/ext/memory_converters.h"

namespace mirvanta::ext {

// The guard of the key at `key`; keys share a few locks by address.
inline std::mutex& KeyLock(const memory::Key* key) {
  static std::array<std::mutex, 16> locks;
  auto address = reinterpret_cast<std::uintptr_t>(key);
  return locks[(address >> 4) % locks.size()];
}

namespace key_detail {

inline base::Error CopyKey(int64_t handle, std::string_view arg, bool must,
                           ObjectRef<memory::Key>& out) {
  auto found = must ? PresentFromHandle<memory::Key>(handle, arg)
                    : FromHandle<memory::Key>(handle, arg);
  if (!found.ok()) return found.error();
  if (!*found) return base::Error();
  std::lock_guard lock(KeyLock(found->get()));
  out.Hold(std::make_shared<memory::Key>(**found));
  return base::Error();
}

}  // namespace key_detail

// A key receiver, copied when the call starts.
struct KeyCopy : ObjectArg<memory::Key, ReceiverArg> {
  base::Error Resolve(std::string_view arg) {
    return key_detail::CopyKey(handle, arg, false, object);
  }
};

// A key argument that must be there, copied when the call starts.
struct KeyCopyArg : ObjectArg<memory::Key> {
  base::Error Resolve(std::string_view arg) {
    return key_detail::CopyKey(handle, arg, true, object);
  }
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_KEY_GUARD_H_
