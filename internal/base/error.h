// Status-coded errors.
//
// Every failure the algebra, the memory and the store report is an Error whose
// innermost cause (its root) is a status code, or, for failures passed on from
// a lower layer, a plain text without code. Wrapping puts a message, a colon
// and a blank in front of the cause's text. Misuse that a caller must prevent
// (a wrong kind, an index outside a sequence, a missing object) is a refusal:
// an Error that also says which kind of misuse it was, so that the Python
// boundary can raise the matching exception. Nothing here ever aborts.
#ifndef MIRVANTA_BASE_ERROR_H_
#define MIRVANTA_BASE_ERROR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvanta::base {

// The gRPC status codes. The system itself uses InvalidArgument, NotFound,
// FailedPrecondition, Aborted, OutOfRange, Unimplemented and Internal.
enum class Code : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The canonical name of a code ("InvalidArgument"); "Code(n)" for numbers
// outside the list.
std::string CodeName(Code code);

// What kind of misuse a refusal reports. The Python boundary maps WrongKind to
// TypeError, IndexOutOfRange to IndexError and the others to ValueError
// (InternalFault to RuntimeError).
enum class Misuse : uint8_t {
  None = 0,
  WrongKind,
  IndexOutOfRange,
  Missing,
  BadValue,
  InternalFault,
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;

  // A bare status code; its text is the code's name.
  static Error Status(Code code);
  // A failure of a lower layer whose text must reach callers unchanged.
  static Error Uncoded(std::string text);
  // A refusal of misuse; its text is `text` and its root carries `kind`.
  static Error Refuse(Misuse kind, std::string text);
  // `message` in front of `cause`.
  static Error Wrap(Error cause, std::string message);
  static Error Wrapf(Error cause, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // `message` in front of a fresh root `code`: "message: Code".
  static Error New(Code code, std::string message) {
    return Wrap(Status(code), std::move(message));
  }
  static Error Newf(Code code, const char* format, ...)
      __attribute__((format(printf, 2, 3)));

  bool ok() const { return node_ == nullptr; }

  // The whole chain: "outer: inner: Code".
  std::string Text() const;
  // The message of this level alone (the code's name for a bare code).
  std::string_view Message() const;

  // True when this error is exactly the bare code, not wrapped.
  bool Is(Code code) const;
  // True when the root of the chain is the code.
  bool RootIs(Code code) const;
  // The code of the root, when the root has one.
  std::optional<Code> RootCode() const;
  // The misuse kind of the root (None for ordinary failures).
  Misuse misuse() const;

  // The wrapped error, or success when this error wraps nothing.
  Error Cause() const;
  // The innermost error of the chain; an error that wraps nothing is its own root.
  Error Root() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_ERROR_H_
