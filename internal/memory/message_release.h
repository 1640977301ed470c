// Ownership of picker and producer messages that may nest as deeply as the
// codec allows. The runtime destroys a message by recursing once per level,
// which at the nesting bound takes more stack than a small thread has; the
// messages made here are taken apart level by level instead.
#ifndef MIRVANTA_MEMORY_MESSAGE_RELEASE_H_
#define MIRVANTA_MEMORY_MESSAGE_RELEASE_H_

#include <memory>
#include <string>

#include <google/protobuf/message.h>

namespace mirvanta::memory {

// Deletes `m` (allocated with new, not on an arena) and every message it
// holds without recursion. Null does nothing.
void DeleteMessage(google::protobuf::Message* m);

// A new, empty message of type T owned so that dropping its last copy goes
// through DeleteMessage.
template <typename T>
std::shared_ptr<T> NewReleasedMessage() {
  return std::shared_ptr<T>(new T(), [](T* m) { DeleteMessage(m); });
}

// A message as a log field: its one-line text, or a short placeholder when
// it nests deeper than a few levels (the runtime's printer recurses per
// level).
std::string LogText(const google::protobuf::Message& m);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_MESSAGE_RELEASE_H_
