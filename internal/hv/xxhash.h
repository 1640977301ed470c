// The hashing conventions: XXH64 with seed 0 over bytes, everywhere.
//
// Texts hash as their UTF-8 bytes (no terminator), enum values as their value
// names (the empty text for a number without a name), and 64-bit numbers as
// 8 big-endian bytes each, concatenated in the caller's order. These values
// are stored and compared across runs; they never change.
#ifndef MIRVANTA_HV_XXHASH_H_
#define MIRVANTA_HV_XXHASH_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace mirvanta::hv {

uint64_t Hash64FromString(std::string_view s);
uint64_t Hash64FromBytes(std::span<const uint8_t> raw);
// XXH64 of the numbers, each as 8 big-endian bytes, in order.
uint64_t Hash64FromUint64s(std::span<const uint64_t> values);

// XXH64 with seed 0 over bytes handed over in pieces: Digest() is
// Hash64FromBytes of everything passed to Update so far, in order, however
// it was cut. It lets a writer hash its output piece by piece while each
// piece is still in the first-level cache, and works the 32-byte stripes of
// long pieces faster than one multiplication after another (with AVX2 the
// products of the data come four at a time). Not shared between threads.
class Hash64Stream {
 public:
  Hash64Stream();
  Hash64Stream(const Hash64Stream&) = delete;
  Hash64Stream& operator=(const Hash64Stream&) = delete;

  void Update(const uint8_t* bytes, size_t size);
  uint64_t Digest() const;

 private:
  uint64_t lanes_[4];
  uint64_t total_ = 0;
  uint8_t pending_[32];  // the start of a stripe not yet complete
  size_t pending_size_ = 0;
};

// The word "MirvantaStudio" and the XXH64 of its 14 bytes as a reference
// implementation computes it.
inline constexpr std::string_view kMirvantaStudioWord = "MirvantaStudio";
inline constexpr uint64_t kMirvantaStudioHash = 0x6CC38A4E8A9E35D5ULL;

// XXH64 of the seed word.
uint64_t MirvantaStudioSeed();

// The load-time check that the hash routine is the one the stored hashes were
// made with: success, or a refusal (an internal fault) with the text
// "MirvantaSeed initialization error, hash algorithm changed?".
base::Error StudioSeedSelfTest();

// The wall-clock time in nanoseconds since the Unix epoch.
uint64_t CurrTimeAsSeed();

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_XXHASH_H_
