// Helpers of the store's tests: a temporary directory, a producer and a
// picker of the tests' own (the real ones live elsewhere and are tested
// there), and short ways to write and read cells.
#ifndef MIRVANTA_BADGER_BADGER_TESTING_H_
#define MIRVANTA_BADGER_BADGER_TESTING_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kv/kv_testing.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/badger/view.h"
#include "internal/memory/chunk_producer.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/selectors.h"

namespace mirvanta::badger::testing {

using kv::testing::TempDir;

// A path inside `dir` that does not exist yet.
inline std::string SubPath(const TempDir& dir, const std::string& name) {
  return dir.path() + "/" + name;
}

inline std::shared_ptr<base::Context> Ctx() { return base::Background(); }

// Stores made without an explicit seed all share seed 7, so a test that needs stores with
// different seeds must pass its own.
inline api::MemoryOpt Options(const std::string& name, uint64_t seed = 7) {
  api::MemoryOpt opt;
  opt.set_name(name);
  opt.set_model(api::MODEL_64K_8BIT);
  opt.set_seed(seed);
  return opt;
}

// Returns null after a failed Create. EXPECT records the failure but lets the test go on, and
// ASSERT cannot be used in a function that returns a value, so a caller has to check the pointer
// before using it.
inline std::shared_ptr<Memory> MustCreate(const std::string& path, const api::MemoryOpt& opt) {
  auto store = Create(Ctx(), path, &opt);
  EXPECT_TRUE(store.ok()) << store.error().Text();
  return store.ok() ? *store : nullptr;
}

// Takes the Result itself so that a key builder's return can be passed straight in. The parts must
// form a valid key, because the result is used right after each check.
inline std::string Marshalled(const base::Result<memory::Key>& key) {
  EXPECT_TRUE(key.ok());
  auto bytes = key->Marshal();
  EXPECT_TRUE(bytes.ok());
  return bytes->ToString();
}

// Builds the same key that CellsProducer writes for this domain and seed, so a test can look up a
// produced item.
inline std::string ItemKey(uint64_t domain, uint64_t seed) {
  return Marshalled(memory::NewItemMemoryKey(domain, seed));
}

// The namespace is fixed to "ns". CellsProducer names its tokens t0, t1 and so on, so JumpKey(1,
// "t0", 5) is the first jump cell of the item with domain 1 and seed 5.
inline std::string JumpKey(uint64_t domain, const std::string& token, uint64_t seed) {
  return Marshalled(memory::NewJumpMemoryKey(domain, "ns", token, seed));
}

// Writes one item cell (a chunk with `note`, category `category`) and
// `refs` jump cells pointing at it; the stored chunk is returned.
class CellsProducer final : public memory::ChunkProducer {
 public:
  CellsProducer(uint64_t domain, uint64_t seed, std::string note, int refs = 0,
                api::Category category = api::Category::TERMINAL)
      : domain_(domain), seed_(seed), note_(std::move(note)), refs_(refs), category_(category) {}

  // Writes the item first and then the jump cells, all into the caller's view, and leaves the
  // commit to the caller. With refs = 2 that makes three cells: the item and the jumps t0 and t1.
  // The first failing Set ends the call, and the cells set before it remain in the view.
  base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                    memory::SubstrateMutableView& view) override {
    auto chunk = std::make_shared<api::Chunk>();
    chunk->set_note(note_);
    chunk->set_category(category_);
    // The category is stored twice, inside the serialized chunk and as the cell's meta byte. The 0
    // just before it is the expiration.
    memory::Cell item(memory::Bytes::Own(ItemKey(domain_, seed_)),
                      memory::Bytes::Own(chunk->SerializeAsString()), 0, 0,
                      static_cast<uint8_t>(category_));
    if (auto err = view.Set(ctx, item, true); !err.ok()) return err;
    for (int i = 0; i < refs_; ++i) {
      api::Chunk ref;
      ref.mutable_ref()->set_token("t" + std::to_string(i));
      // Key and value carry the same token, and the key also carries the item's seed, which ties
      // the jump cell to its item.
      memory::Cell jump(memory::Bytes::Own(JumpKey(domain_, "t" + std::to_string(i), seed_)),
                        memory::Bytes::Own(ref.SerializeAsString()));
      if (auto err = view.Set(ctx, jump, true); !err.ok()) return err;
    }
    return chunk;
  }
  // This producer has no proto form, so it does not suit a test that needs to save or reload its
  // producer.
  base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
    return base::Error::Status(base::Code::Unimplemented);
  }

 private:
  uint64_t domain_, seed_;
  std::string note_;
  int refs_;
  api::Category category_;
};

// Reports every item cell of the view, in key order, with its chunk and no
// code.
inline std::shared_ptr<memory::CodePicker> AllItems() {
  return std::make_shared<memory::CodePickerFunc>(
      [](const std::shared_ptr<base::Context>& ctx, memory::SubstrateView& view,
         const memory::OnPickedCode& each) {
        // The prefix covers item keys only, so the jump cells that CellsProducer writes beside
        // them are not reported.
        auto prefix = memory::KindScanPrefix(memory::KeyKind::kItemMemory);
        if (!prefix.ok()) return prefix.error();
        memory::PrefixSelector items(*prefix);
        memory::CellConsumerFunc consume([&](const std::shared_ptr<base::Context>& c,
                                             const memory::Cell& cell) {
          // A new chunk for each cell, so a receiver can keep the pointer while the scan goes on.
          auto chunk = std::make_shared<api::Chunk>();
          // A value that does not parse is reported as an error instead of being skipped, so a
          // damaged cell cannot pass for a missing one.
          if (!chunk->ParseFromString(cell.value.ToString())) {
            return base::Error::New(base::Code::Internal, "not a chunk");
          }
          return each(c, nullptr, chunk);
        });
        return view.Scan(ctx, items, nullptr, consume);
      });
}

inline std::vector<std::string> NotesOf(const memory::Chunks& chunks) {
  std::vector<std::string> notes;
  for (const auto& c : chunks) notes.push_back(c ? c->note() : "<none>");
  return notes;
}

// Commits one cell in a view of its own.
inline base::Error Put(Memory& store, const std::string& key, const std::string& value,
                       uint64_t expiration = 0, uint8_t meta = 0) {
  auto view = store.NewMutableView(nullptr);
  if (!view.ok()) return view.error();
  memory::Cell cell(memory::Bytes::Own(key), memory::Bytes::Own(value), 0, expiration, meta);
  // Commit runs only if Set succeeded. The view is discarded in both cases, and the first error is
  // the one returned.
  base::Error err = (*view)->Set(Ctx(), cell, false);
  if (err.ok()) err = (*view)->Commit(0);
  (*view)->Discard();
  return err;
}

// The value of `key` in a new read view; "<none>" when the cell is empty.
inline std::string ValueOf(Memory& store, const std::string& key) {
  auto view = store.NewView(nullptr);
  // Failures come back as text, so a test that compares the value shows the reason in its own
  // message.
  if (!view.ok()) return "<error " + view.error().Text() + ">";
  // The cell is still read after the view is discarded, so this relies on Get returning a cell
  // that outlives its view.
  auto cell = (*view)->Get(Ctx(), memory::Bytes::Own(key));
  (*view)->Discard();
  if (!cell.ok()) return "<error " + cell.error().Text() + ">";
  return memory::IsEmptyCell(*cell) ? "<none>" : cell->value.ToString();
}

// Records every log line as "message key=value ...".
class RecordingLogger : public base::Logger {
 public:
  void Log(base::Level level, std::string_view message, std::span<const base::Field> fields) override;
  std::vector<std::string> Lines(base::Level level);

 private:
  std::mutex mu_;
  std::vector<std::pair<base::Level, std::string>> lines_;  // guarded by mu_
};

// The message "Compact failed..." with a field error of "x" is kept as "Compact failed...
// error=x". The line is built before the lock is taken, so loggers on several threads wait only
// for the append.
inline void RecordingLogger::Log(base::Level level, std::string_view message,
                                 std::span<const base::Field> fields) {
  std::string line(message);
  for (const auto& f : fields) {
    line += " " + f.key + "=";
    std::visit(
        [&line](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            line += v;
          } else if constexpr (std::is_same_v<T, bool>) {
            // Needs its own branch: std::to_string would turn true into "1".
            line += v ? "true" : "false";
          } else {
            line += std::to_string(v);
          }
        },
        f.value);
  }
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back({level, line});
}

// Returns a copy in logging order, so the caller can read it while other threads go on logging.
inline std::vector<std::string> RecordingLogger::Lines(base::Level level) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [l, line] : lines_) {
    if (l == level) out.push_back(line);
  }
  return out;
}

}  // namespace mirvanta::badger::testing

#endif  // MIRVANTA_BADGER_BADGER_TESTING_H_
