// How a database is opened, and the limits it enforces.
#ifndef MIRVANTA_KV_OPTIONS_H_
#define MIRVANTA_KV_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/logger.h"

namespace mirvanta::kv {

struct Limits {
  size_t max_key_size = 65000;
  size_t max_value_size = size_t{128} << 20;
  // One transaction's pending writes: their number, and the sum of their
  // key and value sizes.
  size_t max_txn_entries = 1000000;
  size_t max_txn_bytes = size_t{256} << 20;
};

struct Options {
  // The database directory, created (with its parents) when missing for a
  // writer. The empty path keeps the whole database in memory, private to
  // this open and gone at Close.
  std::string path;
  // Refuses every write; several readers may share a directory, never with
  // a writer.
  bool read_only = false;
  // Makes every commit wait until its data is on disk. Without it a commit
  // that returned survives the death of the process, not of the machine.
  bool sync_writes = false;
  // Receives RocksDB's log lines; null (or the discarding logger) drops them.
  // RocksDB never writes a LOG file of its own.
  base::Logger* logger = nullptr;
  Limits limits;
  // Seconds since the Unix epoch, for expiry; null means the system clock.
  std::function<uint64_t()> clock;
};

}  // namespace mirvanta::kv

#endif  // MIRVANTA_KV_OPTIONS_H_
