/*
 * Links contexts upward through parent_, which the logger lookup walks, while cancellation runs
 * downward through Signal objects. WithCancel makes a new Signal and registers it with the nearest
 * one above; WithLogger shares its parent's. A Signal holds its children weakly, but a derived
 * context keeps its parent alive, so a scope in the middle lasts as long as anything derived from
 * it.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace mirvanta::base {

// A cancellation scope. Cancelling it cancels every scope registered below it.
struct Context::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;                       // guarded by mu
  std::vector<std::weak_ptr<Signal>> children;  // guarded by mu

  // Setting the flag and taking the children happen under one lock, so a scope being added at the
  // same time either lands in kids or sees cancelled. The children are cancelled after the lock is
  // released, so no two of these locks are held at once here.
  void Cancel() {
    std::vector<std::weak_ptr<Signal>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel();
    }
  }

  bool IsCancelled() {
    std::lock_guard<std::mutex> lock(mu);
    return cancelled;
  }
};

std::shared_ptr<Context> Context::Background() {
  static const std::shared_ptr<Context> background(new Context());
  return background;
}

std::pair<std::shared_ptr<Context>, Context::CancelFunc> Context::WithCancel(
    std::shared_ptr<Context> parent) {
  if (!parent) parent = Background();
  std::shared_ptr<Context> child(new Context());
  auto signal = std::make_shared<Signal>();
  // The reference points into parent, so parent may be moved from only after this block.
  if (const auto& above = parent->signal_) {
    std::lock_guard<std::mutex> lock(above->mu);
    if (above->cancelled) {
      // The cancelled scope has already taken its list of children, so a late one must start
      // cancelled. No other thread can see signal yet, so its own mutex is not needed.
      signal->cancelled = true;
    } else {
      above->children.push_back(signal);
    }
  }
  child->parent_ = std::move(parent);
  child->signal_ = signal;
  return {child, [signal] { signal->Cancel(); }};
}

std::shared_ptr<Context> Context::WithLogger(std::shared_ptr<Context> parent,
                                             std::shared_ptr<Logger> logger) {
  if (!parent) parent = Background();
  std::shared_ptr<Context> child(new Context());
  // Must be copied before the next line moves parent away.
  child->signal_ = parent->signal_;
  child->parent_ = std::move(parent);
  child->logger_ = std::move(logger);
  return child;
}

bool Context::Done() const { return signal_ && signal_->IsCancelled(); }

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!signal_) {
    // Never cancelled: a plain sleep.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    // The predicate stays false, so a spurious wakeup goes back to waiting for the rest of the
    // timeout.
    cv.wait_for(lock, timeout, [] { return false; });
    return false;
  }
  std::unique_lock<std::mutex> lock(signal_->mu);
  // The flag is tested before the first wait, so an already cancelled context returns true at
  // once.
  return signal_->cv.wait_for(lock, timeout, [this] { return signal_->cancelled; });
}

Error Context::Err() const { return Done() ? Error::Status(Code::Canceled) : Error(); }

Logger* Context::logger() const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->logger_) return c->logger_.get();
  }
  return nullptr;
}

Logger* ExtractLogger(const Context* ctx) {
  if (ctx == nullptr) return NoopLogger();
  Logger* logger = ctx->logger();
  return logger ? logger : NoopLogger();
}

}  // namespace mirvanta::base
