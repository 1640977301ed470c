#include "internal/kv/rocks_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace mirvanta::kv {

namespace {

class RocksLogger final : public rocksdb::Logger {
 public:
  explicit RocksLogger(base::Logger* target)
      : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), target_(target) {}

  void Logv(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
  }

  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (target_ == nullptr) return;
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string line(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
    base::Level out = base::Level::Info;
    switch (level) {
      case rocksdb::InfoLogLevel::DEBUG_LEVEL: out = base::Level::Debug; break;
      case rocksdb::InfoLogLevel::WARN_LEVEL: out = base::Level::Warn; break;
      case rocksdb::InfoLogLevel::ERROR_LEVEL:
      case rocksdb::InfoLogLevel::FATAL_LEVEL: out = base::Level::Error; break;
      default: break;
    }
    target_->Log(out, line, {});
  }

 private:
  base::Logger* const target_;
};

}  // namespace

std::shared_ptr<rocksdb::Logger> NewRocksLogger(base::Logger* target) {
  if (target == base::NoopLogger()) target = nullptr;
  return std::make_shared<RocksLogger>(target);
}

}  // namespace mirvanta::kv
