// Levelled structured logging. The module installs no logger of its own: a
// log statement goes to the logger its call's Context carries, or to the
// process-wide discarding logger.
#ifndef MIRVANTA_BASE_LOGGER_H_
#define MIRVANTA_BASE_LOGGER_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirvanta::base {

enum class Level { Debug, Info, Warn, Error };

struct Field {
  std::string key;
  std::variant<int64_t, uint64_t, double, bool, std::string> value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Level level, std::string_view message, std::span<const Field> fields) = 0;

  void Debug(std::string_view message, std::initializer_list<Field> fields = {}) {
    Log(Level::Debug, message, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Info(std::string_view message, std::initializer_list<Field> fields = {}) {
    Log(Level::Info, message, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Warn(std::string_view message, std::initializer_list<Field> fields = {}) {
    Log(Level::Warn, message, std::span<const Field>(fields.begin(), fields.size()));
  }
  void Error(std::string_view message, std::initializer_list<Field> fields = {}) {
    Log(Level::Error, message, std::span<const Field>(fields.begin(), fields.size()));
  }
};

// The one process-wide logger that discards every entry. It lives for the
// whole process and may be used from any thread.
Logger* NoopLogger();

// A field whose value is "0x" and exactly 16 lowercase hexadecimal digits.
Field Uint64Hex(std::string key, uint64_t value);

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_LOGGER_H_
