// Big-endian fixed-width integers in bytes: the one place the system writes
// and reads them. Stored keys, saved random-stream states and hashed numbers
// are all big-endian, so their byte order is also their sort order.
//
// The Put/Get forms work on raw memory of at least the width's size; the
// callers check lengths before they read. The Append forms grow a string.
#ifndef MIRVANTA_BASE_CODING_H_
#define MIRVANTA_BASE_CODING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvanta::base {

inline void PutFixed64BE(void* dst, uint64_t v) {
  auto* p = static_cast<unsigned char*>(dst);
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

inline void PutFixed32BE(void* dst, uint32_t v) {
  auto* p = static_cast<unsigned char*>(dst);
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

inline void PutFixed16BE(void* dst, uint16_t v) {
  auto* p = static_cast<unsigned char*>(dst);
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v & 0xff);
}

inline uint64_t GetFixed64BE(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline uint32_t GetFixed32BE(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

inline uint16_t GetFixed16BE(const void* src) {
  const auto* p = static_cast<const unsigned char*>(src);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void AppendFixed64BE(std::string* out, uint64_t v) {
  char buf[8];
  PutFixed64BE(buf, v);
  out->append(buf, sizeof buf);
}

inline std::string EncodeFixed64BE(uint64_t v) {
  std::string out(8, '\0');
  PutFixed64BE(out.data(), v);
  return out;
}

// The number in the first 8 bytes of `s`; false when `s` is shorter.
inline bool DecodeFixed64BE(std::string_view s, uint64_t* v) {
  if (s.size() < 8) return false;
  *v = GetFixed64BE(s.data());
  return true;
}

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_CODING_H_
