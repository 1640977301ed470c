/*
 * Supplies the shared logger that drops every entry and the helper that formats a number as a
 * fixed-width hexadecimal field.
 */
#include "internal/base/logger.h"

#include <cinttypes>
#include <cstdio>

namespace mirvanta::base {

namespace {

class Discarding final : public Logger {
 public:
  void Log(Level, std::string_view, std::span<const Field>) override {}
};

}  // namespace

Logger* NoopLogger() {
  static Discarding* const logger = new Discarding();  // never destroyed
  return logger;
}

Field Uint64Hex(std::string key, uint64_t value) {
  // Two characters for 0x, sixteen digits and the terminator make 19.
  char text[19];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
  return Field{std::move(key), std::string(text)};
}

}  // namespace mirvanta::base
