// The option sequences of the entries that write vectors and sets into
// messages or rebuild them from messages.
//
// A sequence handle that is not live means no options. A sequence element
// that holds no option is misuse wherever the options are applied: the
// algebra would skip it silently, so the entries refuse it instead.
#ifndef MIRVANTA_EXT_PROTO_OPTIONS_H_
#define MIRVANTA_EXT_PROTO_OPTIONS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "python/mirvanta/ext/hv_sequences.h"

namespace mirvanta::ext {

// The elements of the option sequence behind `opts`, in order.
template <typename Ref>
base::Result<std::vector<Ref>> OptionsOf(int64_t opts) {
  auto seq = SliceFromHandle<Ref>(opts);
  if (!seq.ok()) return seq.error();
  return seq->ToVector();
}

// Refuses a list that holds an element without an option.
template <typename Ref>
base::Error RefuseNullOptions(const std::vector<Ref>& options, int64_t opts) {
  for (size_t i = 0; i < options.size(); ++i) {
    if (!options[i]) {
      return base::Error::Refuse(
          base::Misuse::Missing,
          base::Sprintf("element %zu of the option sequence %lld holds no option", i,
                        static_cast<long long>(opts)));
    }
  }
  return base::Error();
}

// The options, every element checked.
template <typename Ref>
base::Result<std::vector<Ref>> AppliedOptionsOf(int64_t opts) {
  auto options = OptionsOf<Ref>(opts);
  if (!options.ok()) return options.error();
  base::Error refused = RefuseNullOptions(*options, opts);
  if (!refused.ok()) return refused;
  return options;
}

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_PROTO_OPTIONS_H_
