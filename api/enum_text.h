// Enum values as text: the value name, or the decimal number when the enum
// has no name for it (a Model of 7 prints "7", where the runtime's own
// lookup gives the empty text).
#ifndef MIRVANTA_API_ENUM_TEXT_H_
#define MIRVANTA_API_ENUM_TEXT_H_

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace mirvanta::api {

// The name of `number` in `type`, else its decimal form. A null `type` gives
// the decimal form.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);

// The same for a generated enum type: EnumText(Model(7)) == "7".
template <typename E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The number named `name` in `type`; false when the enum has no such name.
bool EnumNumber(const google::protobuf::EnumDescriptor* type, const std::string& name,
                int* number);

}  // namespace mirvanta::api

#endif  // MIRVANTA_API_ENUM_TEXT_H_
