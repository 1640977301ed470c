// The write and read roads of the memory beside the bare key-value layer
// doing the same storage work, per model, in one run:
//  - Set of a terminal producer (one commit each: the jump key's existence
//    test, the item's point read, an item cell and a jump cell) against
//    the kv layer doing those reads and writes with ready-made bytes, the
//    store's own views doing the same, and the parts a terminal spends
//    outside storage (generating and hashing its vector, writing the
//    chunk). Commits wait on the disk, which other work shares: the CPU
//    ratio is the steadier figure.
//  - Set of a 16-member set producer with the session index, beside the
//    index step alone and composing the set alone.
//  - Get by reference of one of 10^5 stored terminals against the kv layer
//    doing the same reads (the jump-prefix seek, the item's point read);
//    and the split of the store's Get into reads, decodes and the vector's
//    regeneration.
// Both sides use a fresh directory on the same disk. A summary of ratios
// (store speed / kv speed) follows the runs.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/codec.h"
#include "internal/base/coding.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "internal/kv/db.h"
#include "internal/memory/associative_index.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/keys.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer.h"
#include "internal/memory/producer_set.h"
#include "internal/memory/producer_steps.h"

namespace mirvanta::memory {
namespace {

constexpr int kStored = 100000;
constexpr int kMembers = 16;

class Dir {
 public:
  Dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "prodbench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~Dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Store {
  Dir dir;
  std::shared_ptr<Memory> memory;
  explicit Store(hv::Model model) {
    api::MemoryOpt opt;
    opt.set_name("bench");
    opt.set_model(static_cast<api::Model>(model));
    opt.set_seed(1);
    opt.mutable_index_opt()->set_hint("session");
    auto opened = badger::Create(base::Background(), dir.path(), &opt);
    if (opened.ok()) memory = std::move(*opened);
  }
  ~Store() {
    if (memory) (void)memory->Close(base::Background());
  }
};

struct Bare {
  Dir dir;
  std::unique_ptr<kv::DB> db;
  Bare() {
    kv::Options o;
    o.path = dir.path();
    auto opened = kv::DB::Open(o);
    if (opened.ok()) db = std::move(*opened);
  }
};

hv::Model ModelOf(const benchmark::State& state) { return static_cast<hv::Model>(state.range(0)); }

std::string Note(int i) { return "t" + std::to_string(i); }

ChunkReferenceSlice RefOf(const std::string& token) {
  auto ref = std::make_shared<api::ChunkReference>();
  ref->set_namespace_("ns");
  ref->set_token(token);
  return ChunkReferenceSlice::FromVector({ref});
}

std::string ItemKeyOf(uint64_t domain, uint64_t seed) {
  return NewItemMemoryKey(domain, seed)->Marshal()->ToString();
}

// The cells a terminal's Set commits, made once.
struct TerminalCells {
  std::string item_key, item_value, jump_key, jump_value;
};

TerminalCells CellsOf(hv::Model model, const std::string& note) {
  hv::SparseSegmented code = hv::Domain(0).NewSparseSegmentedFromSeedWord(model, note).value();
  api::Chunk chunk;
  chunk.set_category(api::TERMINAL);
  chunk.mutable_elemental()->CopyFrom(*hv::ProtoLoad(code).value());
  chunk.mutable_semantic()->CopyFrom(chunk.elemental());
  chunk.set_note(note);
  api::Chunk jump;
  jump.mutable_ref()->set_namespace_("ns");
  jump.mutable_ref()->set_token(note);
  return {ItemKeyOf(0, code.SeedLow()), api::EncodeBinary(chunk).value(),
          NewJumpMemoryKey(0, "ns", note, code.SeedLow())->Marshal()->ToString(),
          api::EncodeBinary(jump).value()};
}

// --- Set of terminals -----------------------------------------------------

void BM_TerminalSet_Store(benchmark::State& state) {
  Store store(ModelOf(state));
  if (!store.memory) return state.SkipWithError("store did not open");
  int i = 0;
  for (auto _ : state) {
    std::string note = Note(i++);
    auto chunk = store.memory->Set(base::Background(), TerminalCode(note, "", nullptr, RefOf(note)),
                                   nullptr);
    if (!chunk.ok()) return state.SkipWithError(chunk.error().Text().c_str());
  }
}

void BM_TerminalSet_Bare(benchmark::State& state) {
  Bare bare;
  if (!bare.db) return state.SkipWithError("kv did not open");
  const hv::Model model = ModelOf(state);
  // The bytes are made outside the timed loop: this side is the storage
  // work alone.
  std::vector<TerminalCells> cells;
  const int n = static_cast<int>(state.max_iterations);
  cells.reserve(n);
  for (int i = 0; i < n; ++i) cells.push_back(CellsOf(model, Note(i)));
  int i = 0;
  kv::EntryOptions item_opt{0, 1, true}, jump_opt{0, 0, true};
  for (auto _ : state) {
    const TerminalCells& c = cells[i++ % n];
    auto txn = bare.db->NewTransaction(true).value();
    benchmark::DoNotOptimize(txn->Exists(c.jump_key));
    benchmark::DoNotOptimize(txn->Get(c.item_key));
    (void)txn->Set(c.jump_key, c.jump_value, jump_opt);
    (void)txn->Set(c.item_key, c.item_value, item_opt);
    base::Error err = txn->Commit();
    if (!err.ok()) return state.SkipWithError(err.Text().c_str());
  }
}

// The store's own views doing the bare side's work with the same bytes:
// what the store adds to the kv layer, before any producer runs.
void BM_TerminalSet_View(benchmark::State& state) {
  Store store(ModelOf(state));
  if (!store.memory) return state.SkipWithError("store did not open");
  const hv::Model model = ModelOf(state);
  std::vector<TerminalCells> cells;
  const int n = static_cast<int>(state.max_iterations);
  cells.reserve(n);
  for (int i = 0; i < n; ++i) cells.push_back(CellsOf(model, Note(i)));
  auto substrate = store.memory->Substrate();
  auto ctx = base::Background();
  int i = 0;
  for (auto _ : state) {
    const TerminalCells& c = cells[i++ % n];
    auto view = substrate->NewMutableView(nullptr).value();
    Bytes jump_key = Bytes::Borrow(c.jump_key), item_key = Bytes::Borrow(c.item_key);
    benchmark::DoNotOptimize(view->KeyExists(ctx, jump_key));
    benchmark::DoNotOptimize(view->Get(ctx, item_key));
    (void)view->Set(ctx, Cell(jump_key, Bytes::Borrow(c.jump_value)), true);
    (void)view->Set(ctx, Cell(item_key, Bytes::Borrow(c.item_value), 0, 0, 1), true);
    base::Error err = view->Commit(0);
    view->Discard();
    if (!err.ok()) return state.SkipWithError(err.Text().c_str());
  }
}

// What a terminal spends outside storage: the vector and its chunk bytes.
void BM_TerminalSet_VectorAndChunk(benchmark::State& state) {
  const hv::Model model = ModelOf(state);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(CellsOf(model, Note(i++)));
}

// --- Set of a 16-member set -------------------------------------------------

std::shared_ptr<hv::Set> SetNumber(hv::Model model, int i) {
  std::vector<std::shared_ptr<hv::HyperBinary>> members;
  for (int k = 0; k < kMembers; ++k) {
    members.push_back(std::make_shared<hv::SparseSegmented>(
        hv::Domain(0).NewSparseSegmentedFromSeed(model, 1 + i * kMembers + k).value()));
  }
  return hv::NewSet(hv::Domain(0), members).value();
}

void BM_SetOf16_Store(benchmark::State& state) {
  Store store(ModelOf(state));
  if (!store.memory) return state.SkipWithError("store did not open");
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto producer = FromSet(SetNumber(ModelOf(state), i++), "s", "", nullptr, {});
    state.ResumeTiming();
    auto chunk = store.memory->Set(base::Background(), producer, nullptr);
    if (!chunk.ok()) return state.SkipWithError(chunk.error().Text().c_str());
  }
}

// An index that keeps nothing: what the index step costs besides the
// session index's own work.
class NoIndex final : public AssociativeIndex {
 public:
  base::Error Impress(const std::shared_ptr<base::Context>&, uint32_t slot, uint64_t,
                      uint64_t target, std::string_view) override {
    benchmark::DoNotOptimize(slot);
    benchmark::DoNotOptimize(target);
    return base::Error();
  }
  memory::IndexEntryPrototype IndexEntryPrototype() const override { return {}; }
  std::shared_ptr<const api::IndexOpt> IndexOpt() const override { return nullptr; }
  base::Error Iterate(const std::shared_ptr<base::Context>&, uint32_t,
                      const IndexEntryCallback&) const override {
    return base::Error();
  }
};

// The index step alone, one composition with impressions per run: into a
// session index of its own, or into an index that keeps nothing.
void RunIndexStep(benchmark::State& state, bool session) {
  Store store(ModelOf(state));
  if (!store.memory) return state.SkipWithError("store did not open");
  api::IndexOpt opt;
  opt.set_hint("session");
  std::shared_ptr<AssociativeIndex> index =
      session ? NewAssociativeIndex(base::Background(), &opt).value() : std::make_shared<NoIndex>();
  auto substrate = store.memory->Substrate();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto set = SetNumber(ModelOf(state), i++);
    state.ResumeTiming();
    base::Error err = producer_internal::ImpressMembersAndWhole(
        base::Background(), *index, *substrate, *set,
        [](int64_t k) { return "s" + std::to_string(k) + ":s"; }, "t:s");
    if (!err.ok()) return state.SkipWithError(err.Text().c_str());
  }
}

void BM_SetOf16_IndexStep(benchmark::State& state) { RunIndexStep(state, true); }
void BM_SetOf16_IndexStepNoIndex(benchmark::State& state) { RunIndexStep(state, false); }

// Composing the set alone, without a callback.
void BM_SetOf16_Compose(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto set = SetNumber(ModelOf(state), i);
    state.ResumeTiming();
    benchmark::DoNotOptimize(set->Compose(++i));
  }
}

// --- Get by reference ---------------------------------------------------------

// One store and one kv database per model, each holding the same 10^5
// terminals, filled on first use.
struct Filled {
  std::unique_ptr<Store> store;
  std::unique_ptr<Bare> bare;
};

std::mutex filled_mu;
std::map<hv::Model, Filled> filled;  // guarded by filled_mu

// Closes the filled stores before the process starts tearing down what
// they use.
void CloseFilled() {
  std::lock_guard<std::mutex> lock(filled_mu);
  filled.clear();
}

Filled& FilledFor(hv::Model model) {
  std::lock_guard<std::mutex> lock(filled_mu);
  Filled& f = filled[model];
  if (f.store) return f;
  f.store = std::make_unique<Store>(model);
  f.bare = std::make_unique<Bare>();
  if (!f.store->memory || !f.bare->db) return f;
  constexpr int kBatch = 1000;
  for (int start = 0; start < kStored; start += kBatch) {
    auto view = f.store->memory->Substrate()->NewMutableView(nullptr).value();
    auto txn = f.bare->db->NewTransaction(true).value();
    for (int i = start; i < start + kBatch; ++i) {
      TerminalCells c = CellsOf(model, Note(i));
      (void)view->Set(base::Background(), Cell(Bytes::Copy(c.item_key), Bytes::Copy(c.item_value), 0, 0, 1), true);
      (void)view->Set(base::Background(), Cell(Bytes::Copy(c.jump_key), Bytes::Copy(c.jump_value)), true);
      (void)txn->Set(c.item_key, c.item_value, {0, 1, true});
      (void)txn->Set(c.jump_key, c.jump_value, {0, 0, true});
    }
    (void)view->Commit(0);
    view->Discard();
    (void)txn->Commit();
  }
  return f;
}

// A spread of terminals to read, the same for every benchmark.
int Pick(int i) { return static_cast<int>((uint64_t{static_cast<uint64_t>(i)} * 7919) % kStored); }

void BM_GetByRef_Store(benchmark::State& state) {
  Filled& f = FilledFor(ModelOf(state));
  if (!f.store || !f.store->memory) return state.SkipWithError("store did not open");
  int i = 0;
  for (auto _ : state) {
    auto chunks = f.store->memory->Get(base::Background(), ByReference("", "ns", Note(Pick(i++))),
                                       nullptr);
    if (!chunks.ok() || chunks->size() != 1) return state.SkipWithError("not found");
  }
}

void BM_GetByRef_Bare(benchmark::State& state) {
  Filled& f = FilledFor(ModelOf(state));
  if (!f.bare || !f.bare->db) return state.SkipWithError("kv did not open");
  int i = 0;
  for (auto _ : state) {
    std::string prefix = JumpMemoryPrefixWithRef(0, "ns", Note(Pick(i++)))->ToString();
    auto txn = f.bare->db->NewTransaction(false).value();
    int found = 0;
    base::Error err = txn->Scan({prefix}, "", [&](const kv::EntryView& e, bool*) {
      std::string item = ItemKeyOf(0, base::GetFixed64BE(e.key.data() + 26));
      auto got = txn->Get(item);
      if (got.ok() && *got) ++found;
      return base::Error();
    });
    txn->Discard();
    if (!err.ok() || found != 1) return state.SkipWithError("not found");
  }
}

// The store's Get beyond the reads: decoding the item and jump chunks, and
// regenerating the elemental vector from its recipe.
void BM_GetByRef_Decode(benchmark::State& state) {
  TerminalCells c = CellsOf(ModelOf(state), Note(1));
  for (auto _ : state) {
    api::Chunk item, jump;
    benchmark::DoNotOptimize(api::DecodeBinary(c.item_value, &item));
    benchmark::DoNotOptimize(api::DecodeBinary(c.jump_value, &jump));
  }
}

void BM_GetByRef_Regenerate(benchmark::State& state) {
  TerminalCells c = CellsOf(ModelOf(state), Note(1));
  api::Chunk item;
  (void)api::DecodeBinary(c.item_value, &item);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hv::UnloadHyperBinary(base::Background(), &item.elemental()));
  }
}

void Models(benchmark::internal::Benchmark* b) {
  for (int m = 0; m <= 4; ++m) b->Arg(m);
  b->Unit(benchmark::kMicrosecond);
}

void BigModels(benchmark::internal::Benchmark* b) {
  Models(b);
  b->Iterations(40);
}

BENCHMARK(BM_TerminalSet_Store)->Apply(Models)->Iterations(2000);
BENCHMARK(BM_TerminalSet_Bare)->Apply(Models)->Iterations(2000);
BENCHMARK(BM_TerminalSet_View)->Apply(Models)->Iterations(2000);
BENCHMARK(BM_TerminalSet_VectorAndChunk)->Apply(Models)->Iterations(2000);
BENCHMARK(BM_SetOf16_Store)->Apply(BigModels);
BENCHMARK(BM_SetOf16_IndexStep)->Apply(BigModels);
BENCHMARK(BM_SetOf16_IndexStepNoIndex)->Apply(BigModels);
BENCHMARK(BM_SetOf16_Compose)->Apply(BigModels);
BENCHMARK(BM_GetByRef_Store)->Apply(Models)->Iterations(5000);
BENCHMARK(BM_GetByRef_Bare)->Apply(Models)->Iterations(5000);
BENCHMARK(BM_GetByRef_Decode)->Apply(Models)->Iterations(5000);
BENCHMARK(BM_GetByRef_Regenerate)->Apply(Models)->Iterations(5000);

// Collects the mean time per run for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    auto lookup = [&](const std::map<std::string, double>& in, const std::string& name, int m) {
      auto it = in.find(name + "/" + std::to_string(m) + "/iterations:" +
                            (name.find("SetOf16") != std::string::npos ? "40"
                             : name.find("GetByRef") != std::string::npos ? "5000"
                                                                          : "2000"));
      return it == in.end() ? 0.0 : it->second;
    };
    auto t = [&](const std::string& name, int m) { return lookup(times_, name, m); };
    auto c = [&](const std::string& name, int m) { return lookup(cpu_, name, m); };
    std::printf("\nmodel | terminal Set: store/kv speed (wall, cpu) | vector+chunk share | "
                "set-of-16 Set | index step (share) | step without index work | compose | "
                "index/compose | Get by ref: store/kv speed | decode | regenerate (us)\n");
    for (int m = 0; m <= 4; ++m) {
      double ts = t("BM_TerminalSet_Store", m), tb = t("BM_TerminalSet_Bare", m),
             tv = t("BM_TerminalSet_VectorAndChunk", m);
      double ss = t("BM_SetOf16_Store", m), si = t("BM_SetOf16_IndexStep", m),
             sc = t("BM_SetOf16_Compose", m), sn = t("BM_SetOf16_IndexStepNoIndex", m);
      double gs = t("BM_GetByRef_Store", m), gb = t("BM_GetByRef_Bare", m),
             gd = t("BM_GetByRef_Decode", m), gr = t("BM_GetByRef_Regenerate", m);
      double cs = c("BM_TerminalSet_Store", m), cb = c("BM_TerminalSet_Bare", m);
      std::printf("%d | %.2fx, %.2fx | %.0f%% | %.1f | %.1f (%.0f%%) | %.1f | %.1f | %.1f | %.2fx | %.2f | %.2f\n",
                  m, ts > 0 ? tb / ts : 0, cs > 0 ? cb / cs : 0, ts > 0 ? 100 * tv / ts : 0, ss, si,
                  ss > 0 ? 100 * si / ss : 0, sn, sc, sc > 0 ? si / sc : 0, gs > 0 ? gb / gs : 0, gd,
                  gr);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

}  // namespace
}  // namespace mirvanta::memory

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mirvanta::memory::Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  mirvanta::memory::CloseFilled();
  benchmark::Shutdown();
  return 0;
}
