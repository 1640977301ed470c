// RocksDB's log lines, sent to a base::Logger or dropped.
#ifndef MIRVANTA_KV_ROCKS_LOGGER_H_
#define MIRVANTA_KV_ROCKS_LOGGER_H_

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include <rocksdb/env.h>

#include "internal/base/logger.h"

namespace mirvanta::kv {

// With a null target, or the discarding logger, lines are dropped once read.
// Setting one as RocksDB's info_log also keeps RocksDB from writing a LOG
// file.
class RocksLogger final : public rocksdb::Logger {
 public:
  explicit RocksLogger(base::Logger* target);

  void Logv(const char* format, va_list ap) override;
  void Logv(rocksdb::InfoLogLevel level, const char* format, va_list ap) override;

  // The file name ("000004.log") of the write-ahead log that RocksDB last
  // reported damaged while replaying it, or "". RocksDB names the file in
  // that warning only, never in the status its open returns.
  std::string damaged_log() const;

 private:
  base::Logger* const target_;
  mutable std::mutex mu_;
  std::string damaged_log_;  // guarded by mu_
};

std::shared_ptr<RocksLogger> NewRocksLogger(base::Logger* target);

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ROCKS_LOGGER_H_
