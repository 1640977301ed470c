#include "api/wire_scan.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace mirvanta::api {
namespace {

using google::protobuf::FieldDescriptor;

// Reads a varint of at most 64 bits; false where there is none.
bool ReadLongVarint(const char*& p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(*p++);
    if (shift == 63 && byte > 1) return false;
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

inline bool ReadVarint(const char*& p, const char* end, uint64_t* value) {
  if (p < end && static_cast<uint8_t>(*p) < 0x80) {
    *value = static_cast<uint8_t>(*p++);
    return true;
  }
  if (end - p >= 2 && static_cast<uint8_t>(p[1]) < 0x80) {
    *value = (static_cast<uint8_t>(p[0]) & 0x7f) | (static_cast<uint64_t>(static_cast<uint8_t>(p[1])) << 7);
    p += 2;
    return true;
  }
  return ReadLongVarint(p, end, value);
}

// Where the walk is: the end of the open message (or of the message around
// an open group) and its type, null inside an unknown group.
struct Frame {
  const char* end;
  const TypeFacts* type;
  uint64_t group;  // the open group's field number
};

// The enclosing frames; the first 128 live in place, so that a walk to
// ordinary depths allocates nothing (a few kilobytes of the caller's
// stack). An allocation of that size in every decoding would also make the
// allocator merge the small blocks that the runtime's parse is about to
// reuse.
class Frames {
 public:
  Frame pop() {
    --size_;
    if (!spilled_) return small_[size_];
    const Frame f = more_.back();
    more_.pop_back();
    return f;
  }

  // Takes the fields one by one: a frame just assembled in memory and read
  // back whole would stall on store forwarding.
  __attribute__((always_inline)) void push(const char* end, const TypeFacts* type, uint64_t group) {
    if (!spilled_ && size_ < static_cast<int>(std::size(small_))) {
      Frame& f = small_[size_++];
      f.end = end;
      f.type = type;
      f.group = group;
      return;
    }
    Spill(end, type, group);
  }

 private:
  __attribute__((noinline)) void Spill(const char* end, const TypeFacts* type, uint64_t group) {
    if (!spilled_) {
      more_.reserve(4 * std::size(small_));
      more_.assign(small_, small_ + size_);
      spilled_ = true;
    }
    more_.push_back({end, type, group});
    ++size_;
  }

  Frame small_[128];
  std::vector<Frame> more_;
  bool spilled_ = false;
  int size_ = 0;
};

// `deepest` follows the walk whatever the verdict.
WireVerdict Scan(std::string_view data, const TypeFacts& root, int limit, const FieldDescriptor** field,
                 int& deepest) {
  Frames outer;
  // The open frame, kept in locals: its end, type, group number, and the
  // type's field codes.
  const char* end = data.data() + data.size();
  const TypeFacts* type = &root;
  uint64_t group = 0;
  const uint8_t* codes = root.codes.data();
  uint64_t code_count = root.codes.size();
  auto enter = [&](const Frame& f) {
    end = f.end;
    type = f.type;
    group = f.group;
    codes = type != nullptr ? type->codes.data() : nullptr;
    code_count = type != nullptr ? type->codes.size() : 0;
  };
  int depth = 1;  // of the open frame: the outermost message is level 1
  const char* p = data.data();
  for (;;) {
    if (p >= end) {
      if (p > end || type == nullptr) return WireVerdict::kMalformed;  // open group
      if (depth == 1) break;
      enter(outer.pop());
      --depth;
      continue;
    }
    uint64_t tag = 0;
    if (!ReadVarint(p, end, &tag)) return WireVerdict::kMalformed;
    const uint64_t number = tag >> 3;
    const int wire = static_cast<int>(tag & 7);
    if (number == 0 || number > 536870911) return WireVerdict::kMalformed;
    const uint8_t code = number < code_count ? codes[number] : type != nullptr ? type->Code(number) : 0;
    if (code != 0 && wire != (code & 7) && !(wire == 2 && (code & TypeFacts::kPackable) != 0)) {
      if (field != nullptr) *field = type->Field(number).field;
      return WireVerdict::kWrongWireType;
    }
    uint64_t skip = 0;
    switch (wire) {
      case 0:
        if (!ReadVarint(p, end, &skip)) return WireVerdict::kMalformed;
        continue;
      case 1:
        skip = 8;
        break;
      case 5:
        skip = 4;
        break;
      case 2:
        if (!ReadVarint(p, end, &skip)) return WireVerdict::kMalformed;
        if (skip > static_cast<uint64_t>(end - p)) return WireVerdict::kMalformed;
        if ((code & TypeFacts::kSub) != 0) {
          if (depth >= limit) return WireVerdict::kTooDeep;
          const TypeFacts* sub = type->Field(number).sub;
          outer.push(end, type, group);
          end = p + skip;
          type = sub;
          group = 0;
          codes = sub->codes.data();
          code_count = sub->codes.size();
          deepest = std::max(deepest, ++depth);
          continue;
        }
        break;
      case 3:
        if (depth >= limit) return WireVerdict::kTooDeep;
        outer.push(end, type, group);
        type = nullptr;
        group = number;
        codes = nullptr;
        code_count = 0;
        deepest = std::max(deepest, ++depth);
        continue;
      case 4:
        if (type != nullptr || group != number) return WireVerdict::kMalformed;
        enter(outer.pop());
        --depth;
        continue;
      default:
        return WireVerdict::kMalformed;
    }
    if (skip > static_cast<uint64_t>(end - p)) return WireVerdict::kMalformed;
    p += skip;
  }
  return WireVerdict::kOk;
}

}  // namespace

WireVerdict ScanWire(std::string_view data, const TypeFacts& type, int limit, const FieldDescriptor** field,
                     int* deepest) {
  int deepest_seen = 1;
  const WireVerdict verdict = Scan(data, type, limit, field, deepest_seen);
  if (deepest != nullptr) *deepest = deepest_seen;
  return verdict;
}

}  // namespace mirvanta::api
