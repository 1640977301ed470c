#include "internal/kv/rocks_logger.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace mirvanta::kv {

namespace {

// The log file a replay warning names: RocksDB reports a damaged record as
// "<dir>/<number>.log: dropping <n> bytes; <status>", and prefixes
// "(ignoring error) " when its recovery mode lets the damage pass.
std::string DamagedLogIn(std::string_view line) {
  constexpr std::string_view kMarker = ".log: dropping ";
  const size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return {};
  if (line.find("(ignoring error) ") != std::string_view::npos) return {};
  size_t start = at;
  while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
  if (start == at || start == 0 || line[start - 1] != '/') return {};
  return std::string(line.substr(start, at + 4 - start));
}

}  // namespace

RocksLogger::RocksLogger(base::Logger* target)
    : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), target_(target) {}

void RocksLogger::Logv(const char* format, va_list ap) {
  Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
}

void RocksLogger::Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) {
  const bool warning = level >= rocksdb::InfoLogLevel::WARN_LEVEL;
  // Warnings are rare and may name a damaged log, so they are read even
  // when nobody receives them; every other line is dropped unformatted.
  if (target_ == nullptr && !warning) return;
  char buf[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string line(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
  if (warning) {
    if (std::string damaged = DamagedLogIn(line); !damaged.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      damaged_log_ = std::move(damaged);
    }
  }
  if (target_ == nullptr) return;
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

std::string RocksLogger::damaged_log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return damaged_log_;
}

std::shared_ptr<RocksLogger> NewRocksLogger(base::Logger* target) {
  if (target == base::NoopLogger()) target = nullptr;
  return std::make_shared<RocksLogger>(target);
}

}  // namespace mirvanta::kv
