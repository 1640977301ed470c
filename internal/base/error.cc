/*
 * Represents an error as a chain of shared nodes from the outermost message to the root, with a
 * null pointer for success. Status, Uncoded and Refuse make a root; Wrap puts a message on top of
 * a chain, and Wrapf and Newf go through it. The queries either look at the top node or follow
 * cause to the root. Nodes are const once built, so copies of an Error can share them.
 */
#include "internal/base/error.h"

#include <cstdarg>
#include <cstdio>

namespace mirvanta::base {

// Only kStatus sets code and only kRefusal sets misuse; other kinds keep the defaults. Only
// kWrapped has a cause.
struct Error::Node {
  enum class Kind { kStatus, kUncoded, kRefusal, kWrapped };
  Kind kind;
  Code code = Code::OK;
  Misuse misuse = Misuse::None;
  std::string text;  // message, or the code's name for kStatus
  std::shared_ptr<const Node> cause;
};

namespace {

// The first pass only measures, on a copy because vsnprintf consumes its va_list. The second
// writes n characters plus the terminator, which lands on the string's own null. Empty output or a
// formatting failure gives an empty string.
std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

}  // namespace

std::string CodeName(Code code) {
  // Indexed by the code's number, so the order must follow the enum from 0 to 16.
  static const char* const kNames[] = {
      "OK",           "Canceled",          "Unknown",          "InvalidArgument",
      "DeadlineExceeded", "NotFound",      "AlreadyExists",    "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",      "DataLoss",
      "Unauthenticated",
  };
  auto n = static_cast<uint32_t>(code);
  if (n < sizeof(kNames) / sizeof(kNames[0])) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

Error Error::Status(Code code) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::kStatus;
  node->code = code;
  node->text = CodeName(code);
  return Error(std::move(node));
}

Error Error::Uncoded(std::string text) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::kUncoded;
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Refuse(Misuse kind, std::string text) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::kRefusal;
  // A refusal never carries None, so misuse() can tell it from an ordinary failure.
  node->misuse = kind == Misuse::None ? Misuse::BadValue : kind;
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(Error cause, std::string message) {
  // Success has no node to wrap, so this comes back as a failure that keeps the message in its
  // text.
  if (cause.ok()) return Refuse(Misuse::InternalFault, "wrapping success: " + message);
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::kWrapped;
  node->text = std::move(message);
  node->cause = std::move(cause.node_);
  return Error(std::move(node));
}

Error Error::Wrapf(Error cause, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  return Wrap(std::move(cause), std::move(message));
}

Error Error::Newf(Code code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  return Wrap(Status(code), std::move(message));
}

std::string Error::Text() const {
  std::string out;
  // Messages b and a above Internal come out as "b: a: Internal"; the last node adds no separator.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    out += n->text;
    if (n->cause) out += ": ";
  }
  return out;
}

// The view points into the node, so it must not outlive the last Error sharing that node.
std::string_view Error::Message() const {
  return node_ ? std::string_view(node_->text) : std::string_view();
}

// False for success even when asked for OK, since there is no node to match.
bool Error::Is(Code code) const {
  return node_ && node_->kind == Node::Kind::kStatus && node_->code == code;
}

bool Error::RootIs(Code code) const { return Root().Is(code); }

std::optional<Code> Error::RootCode() const {
  Error root = Root();
  if (root.node_ && root.node_->kind == Node::Kind::kStatus) return root.node_->code;
  return std::nullopt;
}

// Read at the root because wrapping nodes keep None.
Misuse Error::misuse() const {
  Error root = Root();
  return root.node_ ? root.node_->misuse : Misuse::None;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::Root() const {
  std::shared_ptr<const Node> n = node_;
  while (n && n->cause) n = n->cause;
  return Error(std::move(n));
}

}  // namespace mirvanta::base
