#include "internal/hv/xxhash.h"

// The streaming state's layout, so that Hash64Stream can hold it in place.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <chrono>
#include <vector>

#include "internal/base/coding.h"

namespace mirvanta::hv {

uint64_t Hash64FromString(std::string_view s) { return XXH64(s.data(), s.size(), 0); }

uint64_t Hash64FromBytes(std::span<const uint8_t> raw) {
  // An absent byte string hashes as the empty input; XXH64 accepts a null
  // pointer only with length 0.
  static const uint8_t kEmpty = 0;
  return XXH64(raw.empty() ? &kEmpty : raw.data(), raw.size(), 0);
}

static_assert(sizeof(XXH64_state_t) <= sizeof(unsigned char[96]) &&
              alignof(XXH64_state_t) <= 8);

Hash64Stream::Hash64Stream() { XXH64_reset(reinterpret_cast<XXH64_state_t*>(state_), 0); }

void Hash64Stream::Update(const uint8_t* bytes, size_t size) {
  if (size == 0) return;  // the library accepts a null pointer only with no bytes
  XXH64_update(reinterpret_cast<XXH64_state_t*>(state_), bytes, size);
}

uint64_t Hash64Stream::Digest() const {
  return XXH64_digest(reinterpret_cast<const XXH64_state_t*>(state_));
}

uint64_t Hash64FromUint64s(std::span<const uint64_t> values) {
  std::vector<uint8_t> bytes(values.size() * 8);
  for (size_t i = 0; i < values.size(); ++i) base::PutFixed64BE(&bytes[i * 8], values[i]);
  return Hash64FromBytes(bytes);
}

uint64_t MirvantaStudioSeed() { return Hash64FromString(kMirvantaStudioWord); }

base::Error StudioSeedSelfTest() {
  if (MirvantaStudioSeed() == kMirvantaStudioHash) return {};
  return base::Error::Refuse(base::Misuse::InternalFault,
                             "MirvantaSeed initialization error, hash algorithm changed?");
}

uint64_t CurrTimeAsSeed() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace mirvanta::hv
