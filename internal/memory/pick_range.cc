/*
 * Wraps a pick callback in a lambda whose shared counter decides, call by call, whether to skip,
 * forward or stop.
 */
#include "internal/memory/pick_range.h"

#include <memory>
#include <utility>

namespace mirvanta::memory {

OnPickedCode PickRange(uint32_t start, uint32_t limit, OnPickedCode callback) {
  // Shared, so that copies of the callback count together.
  auto count = std::make_shared<uint64_t>(0);
  const uint64_t end = static_cast<uint64_t>(start) + limit;
  return [count, start, limit, end, callback = std::move(callback)](
             const std::shared_ptr<base::Context>& ctx,
             const std::shared_ptr<hv::HyperBinary>& code,
             const std::shared_ptr<api::Chunk>& chunk) -> base::Error {
    uint64_t n = (*count)++;
    if (n < start) return base::Error();
    // With start 2 and limit 3, `end` is 5: calls 0 and 1 are skipped, 2 to 4 forwarded, 5
    // answered OutOfRange.
    if (limit != 0 && n >= end) return base::Error::Status(base::Code::OutOfRange);
    return callback(ctx, code, chunk);
  };
}

}  // namespace mirvanta::memory
