// The layer's own failures. They are uncoded errors of the base error type
// with fixed texts, so that the store can pass them to its callers unchanged;
// the helpers below recognise the ones a caller acts upon, also when a caller
// has wrapped them.
#ifndef MIRVANTA_KV_ERRORS_H_
#define MIRVANTA_KV_ERRORS_H_

#include <string_view>

#include <rocksdb/status.h>

#include "internal/base/error.h"

namespace mirvanta::kv {

// A commit lost against another commit: retrying the whole transaction
// (new transaction, same reads and writes) may succeed.
inline constexpr std::string_view kConflictText = "transaction conflict: retry the transaction";
// Value-space collection had nothing to rewrite (values live beside their
// keys here, so it never has): a maintenance loop stops its passes.
inline constexpr std::string_view kNothingRewrittenText = "value collection: nothing was rewritten";
inline constexpr std::string_view kClosedText = "database is closed";
inline constexpr std::string_view kEndedText = "transaction has ended";
inline constexpr std::string_view kEndedByCloseText = "transaction has ended: database is closed";
inline constexpr std::string_view kReadOnlyTxnText = "transaction is read-only";
inline constexpr std::string_view kReadOnlyDbText = "database is opened read-only";

bool IsConflict(const base::Error& err);
bool IsNothingRewritten(const base::Error& err);
// True for the errors of work refused because the database is closed, or
// because the transaction it belongs to has ended.
bool IsClosedOrEnded(const base::Error& err);

// An uncoded error with `text`.
base::Error KvError(std::string_view text);

// A failure of RocksDB as "<what>: <RocksDB's message>", without RocksDB's
// code prefix ("Invalid argument: ", "IO error: ").
base::Error FromRocks(std::string_view what, const rocksdb::Status& status);

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ERRORS_H_
