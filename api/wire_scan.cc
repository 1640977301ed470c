#include "api/wire_scan.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace mirvanta::api {
namespace {

using google::protobuf::FieldDescriptor;

bool ReadVarint(const char*& p, const char* end, uint64_t* value) {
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

// The wire type the field's records carry; packable lists also take 2.
int WireTypeOf(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case FieldDescriptor::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

WireVerdict Scan(std::string_view data, const google::protobuf::Descriptor* type, int limit,
                 const FieldDescriptor** field, int* deepest) {
  struct Frame {
    const char* end;
    const google::protobuf::Descriptor* type;  // null inside an unknown group
    uint64_t group;                            // the group's field number
  };
  std::vector<Frame> stack;
  stack.push_back({data.data() + data.size(), type, 0});
  const char* p = data.data();
  while (!stack.empty()) {
    const Frame top = stack.back();
    if (p >= top.end) {
      if (p > top.end || top.type == nullptr) return WireVerdict::kMalformed;  // open group
      stack.pop_back();
      continue;
    }
    uint64_t tag = 0;
    if (!ReadVarint(p, top.end, &tag)) return WireVerdict::kMalformed;
    const uint64_t number = tag >> 3;
    const int wire = static_cast<int>(tag & 7);
    if (number == 0 || number > 536870911) return WireVerdict::kMalformed;
    const FieldDescriptor* f =
        top.type == nullptr ? nullptr : top.type->FindFieldByNumber(static_cast<int>(number));
    if (f != nullptr && wire != WireTypeOf(f) &&
        !(wire == 2 && f->is_packable())) {
      if (field != nullptr) *field = f;
      return WireVerdict::kWrongWireType;
    }
    uint64_t skip = 0;
    switch (wire) {
      case 0:
        if (!ReadVarint(p, top.end, &skip)) return WireVerdict::kMalformed;
        continue;
      case 1:
        skip = 8;
        break;
      case 5:
        skip = 4;
        break;
      case 2:
        if (!ReadVarint(p, top.end, &skip)) return WireVerdict::kMalformed;
        if (skip > static_cast<uint64_t>(top.end - p)) return WireVerdict::kMalformed;
        if (f != nullptr && f->message_type() != nullptr) {
          if (static_cast<int>(stack.size()) >= limit) return WireVerdict::kTooDeep;
          stack.push_back({p + skip, f->message_type(), 0});
          *deepest = std::max(*deepest, static_cast<int>(stack.size()));
          continue;
        }
        break;
      case 3:
        if (static_cast<int>(stack.size()) >= limit) return WireVerdict::kTooDeep;
        stack.push_back({top.end, nullptr, number});
        *deepest = std::max(*deepest, static_cast<int>(stack.size()));
        continue;
      case 4:
        if (top.type != nullptr || top.group != number) return WireVerdict::kMalformed;
        stack.pop_back();
        continue;
      default:
        return WireVerdict::kMalformed;
    }
    if (skip > static_cast<uint64_t>(top.end - p)) return WireVerdict::kMalformed;
    p += skip;
  }
  return WireVerdict::kOk;
}

}  // namespace

WireVerdict ScanWire(std::string_view data, const google::protobuf::Descriptor* type, int limit,
                     const FieldDescriptor** field, int* deepest) {
  int deepest_seen = 1;
  const WireVerdict verdict = Scan(data, type, limit, field, &deepest_seen);
  if (deepest != nullptr) *deepest = deepest_seen;
  return verdict;
}

}  // namespace mirvanta::api
