#include "internal/hv/xxhash.h"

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
