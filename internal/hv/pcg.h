// PCG XSL RR 128/64 random streams.
//
// `PcgStream` is the bare 128-bit state (high x 2^64 + low) with its one-step
// draw. Seeding uses the two words unchanged: the stream of a (domain, seed)
// pair starts at high = domain id, low = seed, and its first output is
// computed after one step. The saved form is 16 bytes, high then low, each
// big-endian; a stream restored from it continues exactly where the saved
// one stood. Stored stable hashes depend on these streams bit for bit.
//
// `RandomGenerator` draws through one stream and is the object handed out
// (`NewRNG`, a `SparseOperation`'s `RNG()`, a learner's stream). It guards its
// stream with a lock so that threads sharing one can never tear its state;
// the order of draws between threads is still theirs to arrange.
#ifndef MIRVANTA_HV_PCG_H_
#define MIRVANTA_HV_PCG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "internal/base/object.h"
#include "internal/base/result.h"

namespace mirvanta::hv {

struct PcgStream {
  uint64_t high = 0;
  uint64_t low = 0;

  // Advances the state, then returns the output formed from the new state.
  uint64_t Next();
  // The next n outputs into out, exactly as n calls of Next would give them
  // and leaving the same state; faster for long runs, as it steps four
  // interleaved chains.
  void Fill(uint64_t* out, size_t n);
  // The 16-byte saved form.
  std::array<uint8_t, 16> State() const;
};

// The stream for (high, low), built through its saved form.
PcgStream pcgFromSeed(uint64_t high, uint64_t low);
// high = the first 8 bytes big-endian, low = the next 8; further bytes are
// ignored. Fewer than 16 bytes: FailedPrecondition "unable to recover PCG?".
base::Result<PcgStream> pcgFromState(std::span<const uint8_t> state);

// A draw in [0, n) from `stream`. A power of two takes one draw and keeps its
// low log2(n) bits (the only kind the system draws); other bounds take draws
// until an unbiased one comes. n = 0 is refused.
base::Result<uint64_t> DrawBelow(PcgStream& stream, uint64_t n);

class RandomGenerator : public base::Object {
 public:
  explicit RandomGenerator(PcgStream stream) : stream_(stream) {}

  // One 64-bit draw.
  uint64_t Next();
  // A draw in [0, n); see DrawBelow.
  base::Result<uint64_t> Below(uint64_t n);

  // The saved form of the stream as it stands now.
  std::array<uint8_t, 16> State() const;
  PcgStream Stream() const;
  // A new generator starting from this one's current state; the two then
  // draw independently.
  std::shared_ptr<RandomGenerator> Copy() const;

  // Runs f(PcgStream&) holding the stream for the whole call: for walks that
  // draw many values, so that they take the lock once.
  template <typename F>
  decltype(auto) WithStream(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(stream_);
  }

 private:
  mutable std::mutex mu_;
  PcgStream stream_;  // guarded by mu_
};

// A generator over a new stream pcgFromSeed(high, low).
std::shared_ptr<RandomGenerator> NewRNG(uint64_t high, uint64_t low);

}  // namespace mirvanta::hv

#endif  // MIRVANTA_HV_PCG_H_
