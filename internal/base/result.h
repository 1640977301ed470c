// Result<T>: a value or the Error that prevented it.
#ifndef MIRVANTA_BASE_RESULT_H_
#define MIRVANTA_BASE_RESULT_H_

#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace mirvanta::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A failed result. Passing success here is itself a fault and is reported
  // as one rather than leaving a result without value.
  Result(Error error)  // NOLINT: implicit by design
      : error_(error.ok() ? Error::Refuse(Misuse::InternalFault, "result without value")
                          : std::move(error)) {}

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  // Callers check ok() first; a failed result holds no value.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

// Must passes a result through where the caller's own checks rule out failure.
// A failure there is an internal fault: it is turned into a refusal of that
// kind, so it is reported like any other misuse and never aborts.
template <typename T>
Result<T> Must(Result<T> result) {
  if (result.ok()) return result;
  return Error::Refuse(Misuse::InternalFault, "internal fault: " + result.error().Text());
}

inline Error Must(Error error) {
  if (error.ok()) return error;
  return Error::Refuse(Misuse::InternalFault, "internal fault: " + error.Text());
}

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_RESULT_H_
