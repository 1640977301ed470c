#include "api/deep_stack.h"

#include <pthread.h>

#include <atomic>
#include <exception>

namespace mirvanta::api {
namespace {

// The bound takes up to 2 MiB of stack in an ordinary build and up to 16 MiB
// under the sanitizers, whose frames are larger. A deep stack has twice that
// (only the pages a run touches are backed by memory, but the sanitizers
// clear the shadow of a whole stack when its thread ends).
#if defined(MIRVANTA_ASAN) || defined(MIRVANTA_TSAN)
constexpr size_t kBoundStackBytes = size_t{16} << 20;
#else
constexpr size_t kBoundStackBytes = size_t{2} << 20;
#endif
constexpr size_t kDeepStackBytes = 2 * kBoundStackBytes;

thread_local bool on_deep_stack = false;
// The lowest address of this thread's stack; null until looked up, and left
// null where the system cannot tell (then every thread counts as short).
thread_local const char* stack_low = nullptr;
thread_local bool stack_known = false;
std::atomic<uint64_t> threads_started{0};

struct Run {
  const std::function<void()>* work;
  std::exception_ptr thrown;
};

void* RunThread(void* arg) {
  auto* run = static_cast<Run*>(arg);
  on_deep_stack = true;
  try {
    (*run->work)();
  } catch (...) {
    run->thrown = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool OnDeepStack() { return on_deep_stack; }

bool ShortOfStack() {
  if (on_deep_stack) return false;
  if (!stack_known) {
    stack_known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0) stack_low = static_cast<const char*>(low);
      pthread_attr_destroy(&attr);
    }
  }
  if (stack_low == nullptr) return true;
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  return here < stack_low || static_cast<size_t>(here - stack_low) < kBoundStackBytes;
}

uint64_t DeepStackThreadsStarted() { return threads_started.load(std::memory_order_relaxed); }

base::Error RunOnDeepStack(const std::function<void()>& work) {
  if (on_deep_stack) {
    work();
    return base::Error();
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kDeepStackBytes);
  Run run{&work, nullptr};
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, RunThread, &run);
  pthread_attr_destroy(&attr);
  if (started != 0) {
    return base::Error::New(base::Code::ResourceExhausted,
                            "cannot start a thread for deeply nested input");
  }
  threads_started.fetch_add(1, std::memory_order_relaxed);
  pthread_join(thread, nullptr);
  if (run.thrown) std::rethrow_exception(run.thrown);
  return base::Error();
}

void ReleaseOnDeepStack(std::shared_ptr<const void> held) {
  if (held.use_count() != 1 || !ShortOfStack()) return;  // not the last, or room enough
  const base::Error e = RunOnDeepStack([&] { held.reset(); });
  (void)e;  // without a thread it is dropped here, on the caller's stack
}

}  // namespace mirvanta::api
