// What an open makes of a directory that a crash or a person left behind: a
// log cut short by a crash, a log damaged after the fact, lock files deleted
// under a live writer. The writers here are child processes killed with
// SIGKILL, so every commit lives only in the log; each test runs in a
// process of its own and forks before it opens anything.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/kv/db.h"
#include "internal/kv/kv_testing.h"

namespace mirvanta::kv {
namespace {

using testing::FilesOf;
using testing::LogFileOf;
using testing::MustBegin;
using testing::MustOpen;
using testing::TempDir;

constexpr int kCommits = 2000;

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%05d", i);
  return buf;
}

std::string Value(int i) { return Key(i) + std::string(100 + i % 50, 'v'); }

Options At(const std::string& path, bool read_only = false) {
  Options o;
  o.path = path;
  o.read_only = read_only;
  return o;
}

// A writer process that opens `path`, runs `work` on it and is killed with
// SIGKILL once `work` has returned, without closing anything.
bool RunAndKill(const std::string& path, const std::function<bool(DB&)>& work) {
  const testing::KilledChild run = testing::RunUntilKilled(1, [&](const auto& report) -> std::shared_ptr<void> {
    auto db = DB::Open(At(path));
    if (!db.ok() || !work(**db)) ::_exit(2);
    report(0);
    return std::shared_ptr<DB>(std::move(*db));
  });
  return run.killed && run.reports == 1;
}

// kCommits commits of one key each, in order.
bool CommitAll(DB& db) {
  for (int i = 0; i < kCommits; ++i) {
    if (!testing::Put(db, Key(i), Value(i)).ok()) return false;
  }
  return true;
}

// How many commits from the first on are there with their values; -1 when
// anything else is there too, so the database holds no exact prefix.
int PrefixOf(DB& db) {
  auto txn = MustBegin(db, false);
  if (!txn) return -1;
  int n = 0;
  bool exact = true;
  auto err = txn->Scan({}, {}, [&](const EntryView& e, bool*) {
    exact = exact && e.key == Key(n) && e.value == Value(n);
    ++n;
    return base::Error();
  });
  return err.ok() && exact ? n : -1;
}

// A copy of `from` at `to`, whose one log `change` rewrites.
std::string DamagedCopy(const std::string& from, const std::string& to,
                        const std::function<void(std::string&)>& change) {
  std::filesystem::copy(from, to);
  const std::string log = LogFileOf(to);
  if (!log.empty()) testing::ChangeFile(log, change);
  return log;
}

TEST(RecoveryTest, DamageInsideTheLogFailsEveryOpenAndChangesNoFile) {
  TempDir dir;
  const std::string killed = dir.path() + "/killed";
  ASSERT_TRUE(RunAndKill(killed, CommitAll));
  ASSERT_FALSE(LogFileOf(killed).empty()) << "the commits should live in one log";

  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
  };
  const Case cases[] = {
      {"a bit flipped 7% in", [](std::string& b) { b[b.size() * 7 / 100] ^= 0x10; }},
      {"a bit flipped in the last whole record", [](std::string& b) { b[b.size() - 20] ^= 0x01; }},
      {"64 garbage bytes mid-log",
       [](std::string& b) {
         std::mt19937 rng(7);
         for (size_t i = 0; i < 64; ++i) b[b.size() / 2 + i] = static_cast<char>(rng());
       }},
      {"64 zero bytes mid-log",
       [](std::string& b) { std::fill_n(b.begin() + static_cast<long>(b.size() / 3), 64, '\0'); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/case" + std::to_string(n++);
    const std::string log = DamagedCopy(killed, path, c.change);
    ASSERT_FALSE(log.empty());
    const auto before = FilesOf(path);
    for (bool read_only : {false, true, false}) {
      auto db = DB::Open(At(path, read_only));
      ASSERT_FALSE(db.ok()) << "read_only " << read_only << ": opened with "
                            << PrefixOf(**db) << " of " << kCommits << " commits";
      EXPECT_EQ(db.error().Text().rfind("open " + path + ": corruption in log " + log + ": ", 0), 0u)
          << db.error().Text();
    }
    const auto after = FilesOf(path);
    EXPECT_TRUE(before == after) << "a refused open changed the directory";
    for (const auto& [name, bytes] : after) {
      EXPECT_TRUE(before.count(name) && before.at(name) == bytes) << name << " changed or new";
    }
  }
  // The undamaged directory holds every commit.
  auto db = MustOpen(At(killed));
  ASSERT_TRUE(db);
  EXPECT_EQ(PrefixOf(*db), kCommits);
}

TEST(RecoveryTest, LogCutShortOpensWithAnExactPrefixAndStaysUsable) {
  TempDir dir;
  const std::string killed = dir.path() + "/killed";
  ASSERT_TRUE(RunAndKill(killed, CommitAll));
  // The last commit's record is 194 bytes (a 7-byte header and its batch):
  // cuts inside it, one that leaves 3 bytes of its header, and one that
  // takes half the log.
  struct Case {
    size_t cut;
    int at_least;
    int at_most;
  };
  const size_t size = std::filesystem::file_size(LogFileOf(killed));
  const Case cases[] = {
      {1, kCommits - 1, kCommits - 1},
      {100, kCommits - 1, kCommits - 1},
      {191, kCommits - 1, kCommits - 1},
      {size / 2, kCommits / 2 - 100, kCommits / 2 + 100},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("cut " + std::to_string(c.cut));
    const std::string path = dir.path() + "/case" + std::to_string(n++);
    ASSERT_FALSE(DamagedCopy(killed, path, [&](std::string& b) { b.resize(b.size() - c.cut); }).empty());
    int prefix = -1;
    {
      auto reader = MustOpen(At(path, true));
      ASSERT_TRUE(reader);
      prefix = PrefixOf(*reader);
      EXPECT_GE(prefix, c.at_least);
      EXPECT_LE(prefix, c.at_most);
    }
    auto db = MustOpen(At(path));
    ASSERT_TRUE(db);
    EXPECT_EQ(PrefixOf(*db), prefix);
    ASSERT_TRUE(testing::Put(*db, Key(prefix), Value(prefix)).ok());
    ASSERT_TRUE(db->Close().ok());
    db = MustOpen(At(path));
    ASSERT_TRUE(db);
    EXPECT_EQ(PrefixOf(*db), prefix + 1);
  }
}

TEST(RecoveryTest, DeletedLockFilesKeepASecondWriterOut) {
  TempDir dir;
  const std::string path = dir.path() + "/db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::close(done[1]);
    auto db = DB::Open(At(path));
    if (!db.ok() || !testing::Put(**db, "first", "writer").ok()) ::_exit(2);
    const char ready = 1;
    if (::write(fds[1], &ready, 1) != 1) ::_exit(3);
    // Holds the database until the test closes its end, then dies without
    // closing it.
    char byte;
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  ::close(done[0]);
  char ready = 0;
  ASSERT_EQ(::read(fds[0], &ready, 1), 1);
  ::close(fds[0]);

  for (const char* name : {"kv.lock", "LOCK"}) {
    ASSERT_TRUE(std::filesystem::remove(path + "/" + name)) << name;
  }
  {
    auto second = DB::Open(At(path));
    ASSERT_FALSE(second.ok()) << "a second writer got in";
    EXPECT_EQ(second.error().Text(), "database " + path + " is already open elsewhere");
  }

  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The first writer's exclusion ended with its process.
  auto db = MustOpen(At(path));
  ASSERT_TRUE(db);
  EXPECT_EQ(testing::ValueOf(*db, "first"), "writer");
}

}  // namespace
}  // namespace mirvanta::kv
