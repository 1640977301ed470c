// Context: the request context passed as `ctx` to memory and store
// operations. It carries an optional logger and a cancellation signal that
// passes from a context to every context derived from it.
#ifndef MIRVANTA_BASE_CONTEXT_H_
#define MIRVANTA_BASE_CONTEXT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/logger.h"

namespace mirvanta::base {

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // The empty context: never cancelled, no deadline, no values, no logger.
  // Every call returns the same shared instance.
  static std::shared_ptr<Context> Background();

  // A child that is cancelled when `cancel` is called or when `parent` is.
  // Calling `cancel` more than once does nothing more.
  static std::pair<std::shared_ptr<Context>, CancelFunc> WithCancel(
      std::shared_ptr<Context> parent);

  // A child carrying `logger`; cancellation is inherited from `parent`.
  static std::shared_ptr<Context> WithLogger(std::shared_ptr<Context> parent,
                                             std::shared_ptr<Logger> logger);

  // True once this context or an ancestor has been cancelled.
  bool Done() const;
  // Waits until the context is cancelled or `timeout` passes; true when it
  // was cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Canceled once done, success before.
  Error Err() const;

  // The logger carried by this context or its nearest ancestor with one;
  // null when none carries one.
  Logger* logger() const;

  struct Signal;  // shared cancellation state

 private:
  Context() = default;
  std::shared_ptr<Context> parent_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Signal> signal_;  // nearest cancellable scope, may be null
};

// The logger of `ctx`; the discarding logger when `ctx` is absent or carries none.
Logger* ExtractLogger(const Context* ctx);
inline Logger* ExtractLogger(const std::shared_ptr<Context>& ctx) {
  return ExtractLogger(ctx.get());
}

inline std::shared_ptr<Context> Background() { return Context::Background(); }

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_CONTEXT_H_
