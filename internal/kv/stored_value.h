// The RocksDB value of one version: a small header, then the caller's bytes.
//
//   byte 0   flags: 1 deletion, 2 discard earlier versions, 4 has expiry
//   byte 1   the caller's metadata byte
//   8 bytes  expiry, big-endian (only with flag 4)
//   rest     the value
#ifndef MIRVANTA_KV_STORED_VALUE_H_
#define MIRVANTA_KV_STORED_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/kv/entry.h"

namespace mirvanta::kv {

struct StoredValue {
  bool deleted = false;
  bool discard_earlier_versions = false;
  uint8_t meta = 0;
  uint64_t expires_at = 0;
  std::string_view value;

  bool ExpiredAt(uint64_t now) const { return expires_at != 0 && expires_at <= now; }
};

void AppendStoredValue(std::string* out, const StoredValue& v);
// False when `raw` is too short to be a stored value (a damaged file).
bool ParseStoredValue(std::string_view raw, StoredValue* out);

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_STORED_VALUE_H_
