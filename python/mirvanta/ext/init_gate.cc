#include "python/mirvanta/ext/init_gate.h"

#include <exception>
#include <thread>

namespace mirvanta::ext {

void InitGate::Start(std::vector<Step> steps) {
  std::call_once(started_, [&] {
    try {
      std::thread([this, steps = std::move(steps)]() mutable { Run(std::move(steps)); }).detach();
    } catch (const std::exception&) {
      // No thread to be had: run here rather than leave every caller waiting.
      Run(std::move(steps));
    }
  });
}

void InitGate::Run(std::vector<Step> steps) {
  base::Error outcome;
  for (auto& step : steps) {
    try {
      outcome = step();
    } catch (const std::exception& e) {
      outcome = base::Error::Refuse(base::Misuse::InternalFault,
                                    std::string("initialisation failed: ") + e.what());
    } catch (...) {
      outcome = base::Error::Refuse(base::Misuse::InternalFault, "initialisation failed");
    }
    if (!outcome.ok()) break;
  }
  std::lock_guard lock(mu_);
  const bool ok = outcome.ok();
  outcome_ = std::move(outcome);
  succeeded_.store(ok, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
  done_.notify_all();
}

base::Error InitGate::Wait() {
  // The outcome is written before the release store, so it can be read
  // without the lock once the flag is seen.
  if (Finished()) return outcome_;
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return finished_.load(std::memory_order_acquire); });
  return outcome_;
}

}  // namespace mirvanta::ext
