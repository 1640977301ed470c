// Helpers shared by the layer's tests.
#ifndef MIRVANTA_KV_KV_TESTING_H_
#define MIRVANTA_KV_KV_TESTING_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kv/db.h"

namespace mirvanta::kv::testing {

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char* made = ::mkdtemp(buf.data());
    path_ = made != nullptr ? made : pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How a child of RunUntilKilled went: the reports the parent read, the
// last number reported, and whether the child ended by the SIGKILL or by
// itself (with `exit_code`).
struct KilledChild {
  int reports = 0;
  uint32_t last = 0;
  bool killed = false;
  int exit_code = -1;
};

// A writer process killed with SIGKILL while it holds what it opened. The
// child runs `work(report)`, which opens what it needs and calls report(n)
// after each step the parent is to know has returned; a child that cannot
// go on ends itself with ::_exit and a code of its own (not 0 or 9). What
// `work` returns (the database or store it opened) stays open while the
// child waits to be killed: nothing is closed. The parent kills the child
// once it has read `wanted` reports (or the pipe ends), then reads the
// reports written before the kill.
inline KilledChild RunUntilKilled(
    int wanted,
    const std::function<std::shared_ptr<void>(const std::function<void(uint32_t)>&)>& work) {
  KilledChild out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return out;
  if (child == 0) {
    ::close(fds[0]);
    const std::shared_ptr<void> held = work([&](uint32_t n) {
      if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(9);
    });
    for (;;) ::pause();
  }
  ::close(fds[1]);
  uint32_t got = 0;
  while (out.reports < wanted && ::read(fds[0], &got, sizeof got) == sizeof got) {
    out.last = got;
    ++out.reports;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (::read(fds[0], &got, sizeof got) == sizeof got) {
    out.last = got;
    ++out.reports;
  }
  ::close(fds[0]);
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

// Every file of directory `dir` by name, with its bytes.
inline std::map<std::string, std::string> FilesOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The path of the one write-ahead log in `dir`, or "" when there is not
// exactly one.
inline std::string LogFileOf(const std::string& dir) {
  std::string found;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".log") {
      found = entry.path().string();
      ++count;
    }
  }
  return count == 1 ? found : std::string();
}

// Rewrites the file at `path` with what `change` makes of its bytes.
inline void ChangeFile(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  change(bytes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::unique_ptr<DB> MustOpen(const Options& options) {
  auto db = DB::Open(options);
  EXPECT_TRUE(db.ok()) << db.error().Text();
  return db.ok() ? std::move(db.value()) : nullptr;
}

inline std::unique_ptr<Txn> MustBegin(DB& db, bool update) {
  auto txn = db.NewTransaction(update);
  EXPECT_TRUE(txn.ok()) << txn.error().Text();
  return txn.ok() ? std::move(txn.value()) : nullptr;
}

// Commits one write in a transaction of its own.
inline base::Error Put(DB& db, std::string_view key, std::string_view value,
                       const EntryOptions& options = {}) {
  auto txn = db.NewTransaction(true);
  if (!txn.ok()) return txn.error();
  if (auto err = (*txn)->Set(key, value, options); !err.ok()) return err;
  return (*txn)->Commit();
}

inline base::Error Del(DB& db, std::string_view key) {
  auto txn = db.NewTransaction(true);
  if (!txn.ok()) return txn.error();
  if (auto err = (*txn)->Delete(key); !err.ok()) return err;
  return (*txn)->Commit();
}

// The value of `key` in a new read-only transaction; "<none>" when absent.
inline std::string ValueOf(DB& db, std::string_view key) {
  auto txn = db.NewTransaction(false);
  if (!txn.ok()) return "<error " + txn.error().Text() + ">";
  auto got = (*txn)->Get(key);
  if (!got.ok()) return "<error " + got.error().Text() + ">";
  return got->has_value() ? (*got)->value : "<none>";
}

struct Seen {
  std::string key;
  std::string value;
  uint64_t version;
  bool deleted;
  bool pending;
  bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.key << "," << s.value << ",v" << s.version << (s.deleted ? ",del" : "")
            << (s.pending ? ",pending" : "") << "}";
}

// Everything a scan offers, copied.
inline std::vector<Seen> ScanAll(Txn& txn, const IteratorOptions& options,
                                 std::string_view start = {}) {
  std::vector<Seen> out;
  auto err = txn.Scan(options, start, [&](const EntryView& e, bool*) {
    out.push_back(Seen{std::string(e.key), std::string(e.value), e.version, e.deleted, e.pending});
    return base::Error();
  });
  EXPECT_TRUE(err.ok()) << err.Text();
  return out;
}

inline std::vector<std::string> KeysOf(const std::vector<Seen>& seen) {
  std::vector<std::string> keys;
  for (const auto& s : seen) keys.push_back(s.key);
  return keys;
}

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1000);
  std::function<uint64_t()> fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
};

}  // namespace mirvanta::kv::testing

#endif  // MIRVANTA_KV_KV_TESTING_H_
