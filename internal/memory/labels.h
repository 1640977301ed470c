// Labels: named messages that a memory keeps for itself in the
// internal-usage key space, under the layer "BOOTSTRAP" (the store keeps its
// options in the label "BOOTSTRAP"). A label has one value: each write
// replaces the previous one; the version numbers the operations accept are
// neither stored nor used to select.
//
// Each operation opens, uses and discards its own view of the memory's
// substrate, so labels may be read and written from several threads; of two
// concurrent writes of one label the later commit wins.
#ifndef MIRVANTA_MEMORY_LABELS_H_
#define MIRVANTA_MEMORY_LABELS_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include <google/protobuf/message.h>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace mirvanta::memory {

class Memory;

// The layer every label lives in.
inline constexpr std::string_view kLabelLayer = "BOOTSTRAP";

// Stores `content` under `label` and commits. Failures of the key, of the
// encoding, of the write and of the commit are returned unchanged.
base::Error WriteLabel(const std::shared_ptr<base::Context>& ctx, Memory& m,
                       std::string_view label, uint64_t version,
                       const google::protobuf::Message& content);

// Replaces the contents of `content` with the label's stored message.
// Fails "cannot find label: '%s'" (NotFound) for a label never written and
// "unmarshal: %v" (Internal) for stored bytes that do not decode as the
// type of `content`; on every failure `content` is left as it was.
base::Error ReadLabel(const std::shared_ptr<base::Context>& ctx, Memory& m,
                      std::string_view label, uint64_t label_version,
                      google::protobuf::Message* content);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_LABELS_H_
