/*
 * Builds the layer's errors and recognises them again. An error has no code to tell it by, so its
 * text is its identity: RootTextIs unwraps to the innermost error and compares the whole message.
 * Code that creates such an error must therefore use the shared constant.
 */
#include "internal/kv/errors.h"

#include <string>

namespace mirvanta::kv {

namespace {

bool RootTextIs(const base::Error& err, std::string_view text) {
  if (err.ok()) return false;
  base::Error root = err.Root();
  // An error that carries a code is never a match, even if its message happens to be the same.
  return !root.RootCode().has_value() && root.Message() == text;
}

}  // namespace

bool IsConflict(const base::Error& err) { return RootTextIs(err, kConflictText); }

bool IsNothingRewritten(const base::Error& err) { return RootTextIs(err, kNothingRewrittenText); }

bool IsClosedOrEnded(const base::Error& err) {
  return RootTextIs(err, kClosedText) || RootTextIs(err, kEndedText) ||
         RootTextIs(err, kEndedByCloseText);
}

base::Error KvError(std::string_view text) { return base::Error::Uncoded(std::string(text)); }

base::Error FromRocks(std::string_view what, const rocksdb::Status& status) {
  std::string text(what);
  // The state is null when a status has no message, and a std::string must not be built from null.
  // A bare kNotFound with "read" as the prefix becomes "read: not found".
  const char* state = status.getState();
  std::string detail = state != nullptr ? std::string(state) : std::string();
  if (detail.empty()) {
    // No message of its own: name the kind of failure in our words.
    switch (status.code()) {
      case rocksdb::Status::kNotFound: detail = "not found"; break;
      case rocksdb::Status::kCorruption: detail = "data is corrupted"; break;
      case rocksdb::Status::kIOError: detail = "input/output failure"; break;
      case rocksdb::Status::kBusy: detail = "busy"; break;
      case rocksdb::Status::kIncomplete: detail = "incomplete"; break;
      case rocksdb::Status::kTimedOut: detail = "timed out"; break;
      case rocksdb::Status::kAborted: detail = "aborted"; break;
      default: detail = "failed"; break;
    }
  }
  text += ": ";
  text += detail;
  return base::Error::Uncoded(std::move(text));
}

}  // namespace mirvanta::kv
