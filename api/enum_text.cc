/*
 * Maps enum numbers to names and back through the descriptor's lookups; the decimal fallback is
 * one-way, since "7" is no value name and fails the reverse lookup.
 */
#include "api/enum_text.h"

namespace mirvanta::api {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* value = type->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

bool EnumNumber(const google::protobuf::EnumDescriptor* type, const std::string& name,
                int* number) {
  if (type == nullptr || number == nullptr) return false;
  const auto* value = type->FindValueByName(name);
  // On failure `*number` keeps what the caller had in it.
  if (value == nullptr) return false;
  *number = value->number();
  return true;
}

}  // namespace mirvanta::api
