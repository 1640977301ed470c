// The session index when an allocation fails. Each scenario is run once per
// allocation that its call makes: a fresh index and the plain map index
// take the same set-up, then the n-th allocation of the call (on this
// thread) throws std::bad_alloc. A call that fails must leave the index
// holding exactly what the map index holds without it; one that succeeds
// (its failure fell in a flush of entries already taken) must hold what
// the map index holds with it and answer as the map index does. Either
// way, later writes, iterations and counts agree with the map index.
//
// This file replaces the global operator new, so it is a test binary of
// its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/memory/index_pending.h"
#include "internal/memory/index_records.h"
#include "internal/memory/index_session.h"
#include "internal/memory/index_testing.h"

namespace {

// Allocations on this thread before the one that fails; negative when none
// is to fail.
thread_local long fail_after = -1;
// Allocations on this thread while a failure was armed.
thread_local long armed_allocations = 0;
thread_local bool failed_one = false;

void* Allocate(size_t n) {
  if (fail_after >= 0) {
    ++armed_allocations;
    if (fail_after-- == 0) {
      failed_one = true;
      throw std::bad_alloc();
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace mirvanta::memory {
namespace {

const std::shared_ptr<base::Context> kCtx = base::Background();

// Arms the failure of the allocation after `n` more for one call.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) {
    fail_after = n;
    armed_allocations = 0;
    failed_one = false;
  }
  ~FailingAllocation() { fail_after = -1; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

// What an index answers, as text: every slot's hints and labels in order
// (or the code a slot's iteration fails with), then the counts of a probe
// over all of them.
std::string Answers(const AssociativeIndex& index, const std::vector<uint32_t>& slots) {
  std::string out;
  for (uint32_t slot : slots) {
    out += std::to_string(slot) + ":";
    base::Error err =
        index.Iterate(kCtx, slot, [&](const auto&, uint32_t hint, std::string_view debug) {
          out += " " + std::to_string(hint);
          if (!debug.empty()) out += "/" + std::string(debug);
          return base::Error();
        });
    if (!err.ok()) out += " error " + std::to_string(static_cast<int>(*err.RootCode()));
    out += "\n";
  }
  std::vector<uint32_t> counts(size_t{1} << 16);
  std::vector<uint16_t> touched;
  base::Error err = index.CountHints(kCtx, slots, counts, &touched);
  out += "count";
  if (!err.ok()) out += " error " + std::to_string(static_cast<int>(*err.RootCode()));
  for (uint16_t h : touched) out += " " + std::to_string(h) + "x" + std::to_string(counts[h]);
  return out + "\n";
}

// A call under test: what it reports, as text, for the calls that return.
using Call = std::function<std::string(AssociativeIndex&)>;

struct Scenario {
  const char* name;
  Call setup;     // made on both indexes, no allocation failing
  Call call;      // the call whose allocations fail in turn
  Call later;     // a write or read after it, on both indexes
  bool debug_layout = false;  // the call runs under the debug layout
  bool may_not_allocate = false;  // the call may find all the room it needs
};

std::string Code(const base::Error& err) {
  return err.ok() ? "ok" : "error " + std::to_string(static_cast<int>(*err.RootCode()));
}

// Entries into `slots` with hints hint0, hint0 + 1, ... as one batch.
Call Batch(std::vector<uint32_t> slots, uint32_t hint0, const char* debug = "") {
  return [=](AssociativeIndex& index) {
    std::vector<IndexImpression> batch;
    for (size_t i = 0; i < slots.size(); ++i) {
      batch.push_back({slots[i], uint64_t{hint0 + static_cast<uint32_t>(i)} << 48, debug});
    }
    return Code(index.ImpressAll(kCtx, 0, batch));
  };
}

// The batch of `slots` (hints from hint0) with, after its entries, enough
// entries into each shard it touches (over eight slots of a page of the
// shard's own) that the shard's log fills and is brought into the records
// within the call.
Call Sealing(std::vector<uint32_t> slots, uint32_t hint0) {
  uint32_t touched = 0;
  for (const uint32_t slot : slots) touched |= uint32_t{1} << ShardOf(slot);
  for (uint32_t k = 0; k < kShards; ++k) {
    if ((touched >> k & 1) == 0) continue;
    for (uint32_t i = 0; i < PendingHints::kSealMin; ++i) {
      slots.push_back(((50 * kShards + k) << 8) | (i % 8));
    }
  }
  return Batch(std::move(slots), hint0);
}

Call One(uint32_t slot, uint32_t hint) {
  return [=](AssociativeIndex& index) {
    return Code(index.Impress(kCtx, slot, 0, uint64_t{hint} << 48, ""));
  };
}

// `n` entries spread over the slots of `pages` pages of every shard, hints
// from a small pool, in batches of 97.
Call Spread(int n, uint32_t pages, uint64_t seed) {
  return [=](AssociativeIndex& index) {
    std::mt19937_64 rng(seed);
    std::vector<IndexImpression> batch;
    std::string out;
    for (int i = 0; i < n; ++i) {
      const auto slot = static_cast<uint32_t>(rng() % (pages * 16 * 256));
      batch.push_back({slot, (rng() % 300) << 48, ""});
      if (batch.size() == 97 || i + 1 == n) {
        out += Code(index.ImpressAll(kCtx, 0, batch));
        batch.clear();
      }
    }
    return out;
  };
}

Call Nothing() {
  return [](AssociativeIndex&) { return std::string(); };
}

Call Then(Call first, Call second) {
  return [=](AssociativeIndex& index) {
    std::string out = first(index);  // before `second`, which + does not promise
    return out + second(index);
  };
}

Call Read(std::vector<uint32_t> slots) {
  return [=](AssociativeIndex& index) { return Answers(index, slots); };
}

Call CountOver(std::vector<uint32_t> slots) {
  return [=](AssociativeIndex& index) {
    std::vector<uint32_t> counts(size_t{1} << 16);
    std::vector<uint16_t> touched;
    std::string out = Code(index.CountHints(kCtx, slots, counts, &touched));
    for (uint16_t h : touched) out += " " + std::to_string(h) + "x" + std::to_string(counts[h]);
    return out;
  };
}

// `inner`, then a pause long enough that a count takes the logs, as the
// count inside `inner` saw them, to stand still.
Call StandingStill(Call inner) {
  return [=](AssociativeIndex& index) {
    std::string out = inner(index);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return out;
  };
}

Call UnderDebugLayout(Call inner) {
  return [=](AssociativeIndex& index) {
    const IndexEntryLayout was = IndexEntryPrototype16()->Load();
    IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
    std::string out = inner(index);
    IndexEntryPrototype16()->Store(was);
    return out;
  };
}

// Stops counting this thread's allocations for its lifetime.
class NoFailure {
 public:
  NoFailure() : saved_(fail_after) { fail_after = -1; }
  ~NoFailure() { fail_after = saved_; }
  NoFailure(const NoFailure&) = delete;
  NoFailure& operator=(const NoFailure&) = delete;

 private:
  long saved_;
};

// A slot of shard 0 beyond the slots of Spread, whose entry is read as a
// whole under either layout.
constexpr uint32_t kHeldSlot = 16 * 256 * 4;

// `inner` made into a session index from a callback of an iteration of
// another index, while a second thread iterates kHeldSlot of the index
// (which must hold one debug entry there): the records the batch needs are
// not all free, so its entries are parked. Into the map index, `inner`
// alone. Only this thread's allocations of the iteration and of `inner`
// fail.
Call FromACallback(Call inner) {
  return [=](AssociativeIndex& index) {
    if (dynamic_cast<MapIndex*>(&index) != nullptr) return inner(index);
    std::shared_ptr<AssociativeIndex> outer;
    std::latch reading(1);
    std::latch done(1);
    std::optional<std::thread> holder;
    std::string unheld;
    {
      NoFailure quiet;
      outer = MakeSession();
      (void)outer->Impress(kCtx, 0, 0, uint64_t{1} << 48, "outer");
      holder.emplace([&] {
        bool first = true;
        base::Error err =
            index.Iterate(kCtx, kHeldSlot, [&](const auto&, uint32_t, std::string_view) {
              if (std::exchange(first, false)) {
                reading.count_down();
                done.wait();
              }
              return base::Error();
            });
        if (first) {
          unheld = "no entry to hold the records by: " + err.Text();
          reading.count_down();
        }
      });
      reading.wait();
      if (!unheld.empty()) ADD_FAILURE() << unheld;
    }
    struct Release {
      std::latch& done;
      std::optional<std::thread>& holder;
      ~Release() {
        NoFailure quiet;
        done.count_down();
        holder->join();
      }
    } release{done, holder};
    std::string out;
    base::Error err = outer->Iterate(kCtx, 0, [&](const auto&, uint32_t, std::string_view) {
      out = inner(index);
      return base::Error();
    });
    return err.ok() ? out : "outer " + Code(err);
  };
}

std::vector<uint32_t> SlotsOf(const MapIndex& oracle) {
  std::vector<uint32_t> slots = oracle.Slots();
  for (uint32_t extra : {0u, 1u, 300u, 65535u, 0xFFFFFFFFu}) slots.push_back(extra);
  return slots;
}

// Runs `s` with each allocation of its call failing in turn, until the
// call makes no more. Returns how many runs failed the call.
int RunFailingEachAllocation(const Scenario& s) {
  int failures = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(std::string(s.name) + ", allocation " + std::to_string(n));
    PrototypeGuard guard;
    auto session = MakeSession();
    MapIndex oracle(session->IndexOpt());
    const std::string set_up = s.setup(*session);
    EXPECT_EQ(set_up, s.setup(oracle));
    if (s.debug_layout) IndexEntryPrototype16()->Store(IndexEntry16DebugLayout());
    const std::vector<uint32_t> before = SlotsOf(oracle);
    const std::string held = Answers(oracle, before);

    std::string reported;
    bool threw = false;
    long made = 0;
    bool injected = false;
    {
      FailingAllocation failing(n);
      try {
        reported = s.call(*session);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      made = armed_allocations;
      injected = failed_one;
    }
    if (threw) {
      ++failures;
      EXPECT_EQ(Answers(*session, before), held) << "a failed call changed the index";
    } else {
      EXPECT_EQ(reported, s.call(oracle));
      const std::vector<uint32_t> after = SlotsOf(oracle);
      EXPECT_EQ(Answers(*session, after), Answers(oracle, after));
    }
    // Later calls work, and agree.
    EXPECT_EQ(s.later(*session), s.later(oracle));
    const std::vector<uint32_t> all = SlotsOf(oracle);
    EXPECT_EQ(Answers(*session, all), Answers(oracle, all));
    if (::testing::Test::HasFailure()) return failures;
    if (!injected) {
      EXPECT_LE(made, n);
      return failures;
    }
  }
}

TEST(SessionIndexAllocationTest, EveryFailedAllocationLeavesTheIndexAsItWas) {
  // Slots of shard 0 (pages 0, 16, 32) and of other shards, over several
  // chunks of the shards' page directories, and pages past them (of the
  // two largest models, found through the shards' hash tables).
  const std::vector<uint32_t> mixed = {5, 5, 300, 4096 + 7, 9000, 70000, 5, 300, 12345678};
  const std::vector<uint32_t> far = {0xFFFFFF00u, 1u << 24, 0xFFFFFF00u, 77};
  std::vector<uint32_t> wide;
  for (uint32_t i = 0; i < 700; ++i) wide.push_back(i * 97 % 65536);
  // A sparse page as full as it gets: its next entry turns it dense.
  std::vector<uint32_t> page0;
  for (uint32_t i = 0; i < HintRecords::kDensePage; ++i) page0.push_back(i % 256);
  const Call almost_dense = Then(Batch(page0, 1), Read({0}));
  // A dense page whose slot 3 holds its three units in its word, and whose
  // slot 4 has a block with room for no more.
  std::vector<uint32_t> dense(HintRecords::kDensePage + 1, 200);
  for (uint32_t i = 0; i < 3; ++i) dense.push_back(3);
  for (uint32_t i = 0; i < 12; ++i) dense.push_back(4);
  const Call dense_page = Batch(dense, 1);

  // Calls of 2-byte entries go into the shards' logs; those made with
  // Sealing also bring the logs into the records, where a failed
  // allocation leaves them sealed and the call succeeds. A call under the
  // debug layout brings in its shards' logs first.
  const Scenario scenarios[] = {
      {"one impression into a fresh index", Nothing(), One(77, 9), One(77, 10)},
      {"one impression into a used slot", Then(Spread(300, 2, 1), One(77, 9)), One(77, 9),
       Read({77}), false, true},
      {"a log growing", One(5, 1), Batch(wide, 100), One(5, 3)},
      {"a log brought into a far page", Spread(300, 2, 1), Sealing({0xFFFFFF05u}, 9), Read(far)},
      {"logs of many shards brought in", Spread(500, 3, 2), Sealing(mixed, 40), Batch(mixed, 50)},
      {"logs brought into far pages", Spread(500, 3, 2), Sealing(far, 40), Read(far)},
      {"a large batch brought in", Spread(500, 3, 2), Sealing(wide, 100), One(5, 3)},
      {"the turn of a page to dense", almost_dense, Sealing({3}, 77), Read({3, 0})},
      {"the turn of a page to dense in a batch", almost_dense, Sealing({3, 4, 3, 256}, 80),
       Read({3, 4})},
      {"a slot word giving way to a block", dense_page, Sealing({3}, 9), Read({3})},
      {"a slot's block growing", dense_page, Sealing({4, 4, 200, 3}, 9), Read({3, 4, 200})},
      {"debug entries after what the logs hold", Then(Spread(600, 2, 4), One(20, 5)),
       Batch(mixed, 60, "label"), Batch(mixed, 70, "more"), true},
      {"debug entries into a dense page", dense_page, Batch({200, 4, 5}, 60, "label"),
       Read({200, 4, 5}), true},
      {"a batch from a callback beside a held read",
       Then(Spread(600, 2, 8), UnderDebugLayout(One(kHeldSlot, 2))),
       FromACallback(Batch(mixed, 60, "label")), Batch(mixed, 70, "more"), true},
      {"a 2-byte batch from a callback beside a held read",
       Then(Spread(600, 2, 8), One(kHeldSlot, 2)), FromACallback(Sealing(mixed, 80)),
       Read(mixed)},
      {"a count over logs and records", Then(Spread(400, 2, 6), One(20, 5)), CountOver(wide),
       CountOver(wide)},
      {"a count that brings logs standing still in",
       Then(Then(Spread(400, 2, 6), One(20, 5)), StandingStill(CountOver(wide))),
       CountOver(wide), Read(mixed)},
      {"a count of a probe longer than 16 bits",
       Then(Spread(400, 2, 7), One(20, 5)),
       CountOver(std::vector<uint32_t>(70000, 20)), CountOver(wide)},
  };
  for (const Scenario& s : scenarios) {
    const int failures = RunFailingEachAllocation(s);
    // Each call fails for some allocation, or nothing above was tested.
    if (!s.may_not_allocate) {
      EXPECT_GT(failures, 0) << s.name;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// A count that fails leaves the thread's counting state clear: a later
// count on another index finds every hint.
TEST(SessionIndexAllocationTest, AFailedCountLeavesTheThreadsTallyClear) {
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 256; ++i) slots.push_back(i * 256 + i % 8);
  const Call fill = Batch(slots, 1);
  for (long n = 0; n < 4; ++n) {
    auto first = MakeSession();
    fill(*first);
    (void)Answers(*first, {0});  // brings the entries into the records
    std::vector<uint32_t> counts(size_t{1} << 16);
    std::vector<uint16_t> touched;
    {
      FailingAllocation failing(n);
      try {
        (void)first->CountHints(kCtx, slots, counts, &touched);
      } catch (const std::bad_alloc&) {
      }
    }
    auto second = MakeSession();
    MapIndex oracle(second->IndexOpt());
    fill(*second);
    fill(oracle);
    EXPECT_EQ(CountOver(slots)(*second), CountOver(slots)(oracle)) << n;
  }
}

}  // namespace
}  // namespace mirvanta::memory
