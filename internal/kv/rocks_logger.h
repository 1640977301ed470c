// RocksDB's log lines, sent to a base::Logger or dropped.
#ifndef MIRVANTA_KV_ROCKS_LOGGER_H_
#define MIRVANTA_KV_ROCKS_LOGGER_H_

#include <memory>

#include <rocksdb/env.h>

#include "internal/base/logger.h"

namespace mirvanta::kv {

// With a null target, or the discarding logger, lines are dropped before
// they are formatted. Setting one as RocksDB's info_log also keeps RocksDB
// from writing a LOG file.
std::shared_ptr<rocksdb::Logger> NewRocksLogger(base::Logger* target);

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_ROCKS_LOGGER_H_
