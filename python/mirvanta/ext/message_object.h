// Messages in the handle table. A message is not a base::Object, so the
// table holds it in a MessageObject; every handle to a message names such a
// box, and boxes made for one message share it (a change through one handle
// is seen through all).
#ifndef MIRVANTA_EXT_MESSAGE_OBJECT_H_
#define MIRVANTA_EXT_MESSAGE_OBJECT_H_

#include <concepts>
#include <memory>
#include <shared_mutex>
#include <utility>

#include <google/protobuf/message.h>

#include "internal/base/message_lock.h"
#include "internal/base/object.h"
#include "python/mirvanta/ext/convert.h"
#include "python/mirvanta/ext/held_bytes.h"

namespace mirvanta::ext {

class MessageObject final : public base::Object, public Weighed {
 public:
  explicit MessageObject(std::shared_ptr<google::protobuf::Message> message)
      : message_(std::move(message)) {}

  const std::shared_ptr<google::protobuf::Message>& message() const { return message_; }

  // What the message holds, when this box is its last holder (and so the
  // only one that could be changing it); nothing of it otherwise.
  size_t HeldBytes(size_t /*enough*/) const override {
    if (message_ == nullptr || message_.use_count() > 1) return sizeof(*this);
    if (const google::protobuf::Arena* arena = message_->GetArena()) {
      return sizeof(*this) + static_cast<size_t>(arena->SpaceAllocated());
    }
    return sizeof(*this) + message_->SpaceUsedLong();
  }

 private:
  std::shared_ptr<google::protobuf::Message> message_;
};

// A message of type M (or any message, for M = Message) behind a handle.
template <typename M>
  requires std::derived_from<M, google::protobuf::Message>
struct Holding<M> {
  static M* InPlace(base::Object* object, const std::type_info* type) {
    auto* box = KindCast<MessageObject>::Of(object, type);
    if (!box) return nullptr;
    google::protobuf::Message* message = box->message().get();
    if (message == nullptr) return nullptr;
    return KindCast<M, google::protobuf::Message>::Of(message, &typeid(*message));
  }
  static std::shared_ptr<const void> Owner(const base::Object& object) {
    auto* box = dynamic_cast<const MessageObject*>(&object);
    return box ? box->message() : nullptr;
  }
  static std::shared_ptr<base::Object> Box(std::shared_ptr<M> message) {
    if (!message) return nullptr;
    return std::make_shared<MessageObject>(std::move(message));
  }
};

// The lock of a message for entries that run without the interpreter lock:
// any number of readers (encoders, unloaders) or one writer (a decode into
// it) at a time, so that threads sharing a message handle never see it
// half rewritten. Every handle to one message meets the same lock, and so
// does the memory where it reads a message that Python holds too (the
// options an index keeps); a reader or writer holds only one such lock at a
// time.
inline std::shared_mutex& MessageLock(const google::protobuf::Message* message) {
  return base::MessageLock(message);
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_MESSAGE_OBJECT_H_
