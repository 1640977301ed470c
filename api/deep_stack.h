// Work on deep input, kept off the caller's stack. The runtime's parser,
// writers and destructors recurse once per nesting level, and so do the
// unloaders and writers of records: at the nesting bound that takes
// megabytes of stack, more than a thread started with a small stack has.
// On a thread with that much stack left everything runs in place, and so
// does work nested no deeper than kCallerStackDepth anywhere; deeper work on
// a thread short of stack is handed to a thread of ours whose stack is sized
// for the bound, while the caller waits.
#ifndef MIRVANTA_API_DEEP_STACK_H_
#define MIRVANTA_API_DEEP_STACK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/error.h"

namespace mirvanta::api {

// Levels of nesting that work may take on the caller's stack.
inline constexpr int kCallerStackDepth = 64;

// True on a thread that RunOnDeepStack started.
bool OnDeepStack();

// True when work nested as deep as the bound would not fit in what is left
// of this thread's stack (never on a deep stack). Cheap: the bounds of a
// thread's stack are looked up once per thread.
bool ShortOfStack();

// How many threads RunOnDeepStack has started in this process.
uint64_t DeepStackThreadsStarted();

// Runs `work` on a thread whose stack holds work nested kMaxDepth levels
// deep and returns when it has finished; on such a thread already, runs it
// in place. Fails, without running it, only when no thread can be started.
base::Error RunOnDeepStack(const std::function<void()>& work);

// Drops `held`; when that destroys the object on a thread short of stack,
// the destruction runs on a deep stack (in place if no thread can be
// started).
void ReleaseOnDeepStack(std::shared_ptr<const void> held);

// `p`, owned so that dropping its last copy on a thread short of stack
// destroys the object on a deep stack: for values and messages nested deeper
// than kCallerStackDepth, which are destroyed level by level.
template <typename T>
std::shared_ptr<T> ReleasedOnDeepStack(std::shared_ptr<T> p) {
  struct Holder {
    std::shared_ptr<const void> held;
    ~Holder() { ReleaseOnDeepStack(std::move(held)); }
  };
  T* raw = p.get();
  auto holder = std::make_shared<Holder>(Holder{std::move(p)});
  return std::shared_ptr<T>(std::move(holder), raw);
}

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_DEEP_STACK_H_
