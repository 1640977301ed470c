// Internal keys: how one version of one user key is named inside RocksDB.
//
// An internal key is the user key followed by 8 bytes that hold the bitwise
// complement of the version, big-endian. The comparator orders internal keys
// by user key (unsigned bytes) and then by version, newest first. Splitting
// off the version before comparing is what keeps "ab" (all its versions)
// before "abc": a plain byte comparison of the concatenations would mix the
// version bytes of "ab" with the third byte of "abc".
#ifndef MIRVANTA_KV_INTERNAL_KEY_H_
#define MIRVANTA_KV_INTERNAL_KEY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <rocksdb/comparator.h>
#include <rocksdb/slice_transform.h>

namespace mirvanta::kv {

inline constexpr size_t kVersionSize = 8;

// Appends the internal key of (user_key, version) to *out.
void AppendInternalKey(std::string* out, std::string_view user_key, uint64_t version);
std::string InternalKey(std::string_view user_key, uint64_t version);

// The user key part of an internal key. A slice shorter than a version
// suffix (never written by this layer) counts as a user key of its own.
inline std::string_view UserKeyOf(std::string_view internal_key) {
  if (internal_key.size() < kVersionSize) return internal_key;
  return internal_key.substr(0, internal_key.size() - kVersionSize);
}

// The version part of an internal key; 0 for a slice without suffix.
uint64_t VersionOf(std::string_view internal_key);

// The comparator of the data column family. Its name is stored in every
// database this layer creates; it must never change.
const rocksdb::Comparator* InternalKeyComparator();

// The prefix extractor that maps an internal key to its user key, so that
// RocksDB's prefix bloom filters answer "does this file hold any version of
// this user key" for point reads.
std::shared_ptr<const rocksdb::SliceTransform> NewUserKeyExtractor();

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_INTERNAL_KEY_H_
