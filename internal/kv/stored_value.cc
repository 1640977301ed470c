/*
 * Encodes one version as a header of 2 bytes, or 10 with an expiry, followed by the caller's
 * bytes, and decodes it without copying them.
 */
#include "internal/kv/stored_value.h"

#include "internal/base/coding.h"

namespace mirvanta::kv {

namespace {
constexpr uint8_t kDeleted = 1;
constexpr uint8_t kDiscard = 2;
constexpr uint8_t kHasExpiry = 4;
constexpr uint8_t kKnownFlags = kDeleted | kDiscard | kHasExpiry;
}  // namespace

void AppendStoredValue(std::string* out, const StoredValue& v) {
  uint8_t flags = (v.deleted ? kDeleted : 0) | (v.discard_earlier_versions ? kDiscard : 0) |
                  (v.expires_at != 0 ? kHasExpiry : 0);
  out->push_back(static_cast<char>(flags));
  out->push_back(static_cast<char>(v.meta));
  if (v.expires_at != 0) base::AppendFixed64BE(out, v.expires_at);
  out->append(v.value.data(), v.value.size());
}

bool ParseStoredValue(std::string_view raw, StoredValue* out) {
  if (raw.size() < 2) return false;
  auto flags = static_cast<uint8_t>(raw[0]);
  // An unknown bit fails the parse before anything is written to `out`.
  if ((flags & ~kKnownFlags) != 0) return false;
  out->deleted = (flags & kDeleted) != 0;
  out->discard_earlier_versions = (flags & kDiscard) != 0;
  out->meta = static_cast<uint8_t>(raw[1]);
  size_t pos = 2;
  out->expires_at = 0;
  if (flags & kHasExpiry) {
    // Two header bytes plus eight of expiry. `out` is partly filled by now, so callers must not
    // use it after false.
    if (raw.size() < 10) return false;
    out->expires_at = base::GetFixed64BE(raw.data() + 2);
    pos = 10;
  }
  // A view into `raw`, valid only while those bytes are.
  out->value = raw.substr(pos);
  return true;
}

}  // namespace mirvanta::kv
