// InitGate: the one-time initialisation of the module, run on a thread of its
// own, and the wait that every entry makes before it proceeds.
//
// Start runs the steps once, in order, on a new thread and returns at once;
// Wait blocks until they have finished and gives their outcome. A step that
// fails ends the run: the steps after it are skipped and every Wait then
// gives that failure, so callers raise it instead of waiting forever.
#ifndef MIRVANTA_EXT_INIT_GATE_H_
#define MIRVANTA_EXT_INIT_GATE_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/error.h"

namespace mirvanta::ext {

class InitGate {
 public:
  using Step = std::function<base::Error()>;

  InitGate() = default;
  InitGate(const InitGate&) = delete;
  InitGate& operator=(const InitGate&) = delete;

  // Runs `steps` on a new thread; only the first call has an effect.
  void Start(std::vector<Step> steps);

  // True once the run has finished (successfully or not); never blocks.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }

  // True once the run has finished and succeeded; never blocks.
  bool Succeeded() const { return succeeded_.load(std::memory_order_acquire); }

  // Blocks until the run has finished and gives its outcome.
  base::Error Wait();

 private:
  void Run(std::vector<Step> steps);

  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable done_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> succeeded_{false};
  base::Error outcome_;  // written once, before finished_
};

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_INIT_GATE_H_
