// Entries: one version of one key, as callers write and read it.
#ifndef MIRVANTA_KV_ENTRY_H_
#define MIRVANTA_KV_ENTRY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvanta::kv {

// What a write attaches to a value besides its bytes.
struct EntryOptions {
  // Seconds since the Unix epoch after which the entry counts as absent;
  // 0 means never.
  uint64_t expires_at = 0;
  // One byte that the layer keeps with the entry and never interprets.
  uint8_t meta = 0;
  // Lets compaction drop every older version of the key once no open
  // transaction reads them any more.
  bool discard_earlier_versions = false;
};

// A point read's result: the value is a copy that the caller owns.
struct Entry {
  std::string value;
  uint64_t version = 0;
  uint64_t expires_at = 0;
  uint8_t meta = 0;
  bool discard_earlier_versions = false;
};

// One entry as a scan or an iterator presents it. The bytes belong to the
// layer (RocksDB's own buffers for committed entries); see Txn::Scan and
// Iterator for how long they stay valid.
struct EntryView {
  std::string_view key;
  std::string_view value;  // empty when values were not asked for
  uint64_t version = 0;    // for a pending write: the transaction's read version
  uint64_t expires_at = 0;
  uint8_t meta = 0;
  bool deleted = false;  // a deletion (offered only by all-version walks)
  bool expired = false;  // expiry not later than now (only all-version walks)
  bool discard_earlier_versions = false;
  bool pending = false;  // an uncommitted write of the walking transaction
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ENTRY_H_
