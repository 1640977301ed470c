// Test support for the picker tests: a real store opened in memory or in a
// temporary directory, cells written the way producers write them, and a
// pick that collects what a picker reports.
#ifndef MIRVANTA_MEMORY_PICKER_TESTING_H_
#define MIRVANTA_MEMORY_PICKER_TESTING_H_

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hv/domain.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/model.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/cell.h"
#include "internal/memory/code_picker.h"
#include "internal/memory/keys.h"
#include "internal/memory/substrate.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/memory.pb.h"

namespace mirvanta::memory::testing {

inline std::shared_ptr<base::Context> Ctx() { return base::Background(); }

enum class StoreAt { kMemory, kDisk };

inline std::string StoreAtName(const ::testing::TestParamInfo<StoreAt>& info) {
  return info.param == StoreAt::kMemory ? "InMemory" : "OnDisk";
}

using HB = std::shared_ptr<hv::HyperBinary>;

// The seeded vector (domain, seed) of `model`.
inline HB Seeded(uint64_t domain, uint64_t seed, hv::Model model = hv::Model::MODEL_64K_8BIT) {
  auto v = hv::Domain(domain).NewSparseSegmentedFromSeed(model, seed);
  EXPECT_TRUE(v.ok()) << v.error().Text();
  return std::make_shared<hv::SparseSegmented>(*v);
}

inline std::string KeyBytes(const base::Result<Key>& key) {
  EXPECT_TRUE(key.ok()) << key.error().Text();
  auto bytes = key->Marshal();
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes->ToString();
}

// One store of MODEL_64K_8BIT with a session index, closed at the end; on
// disk it lives in a fresh temporary directory that goes with it.
class PickerStore {
 public:
  explicit PickerStore(StoreAt at) {
    if (at == StoreAt::kDisk) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "pickertest-XXXXXX").string();
      std::vector<char> buf(pattern.begin(), pattern.end());
      buf.push_back('\0');
      if (::mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
      EXPECT_FALSE(dir_.empty()) << "no temporary directory";
    }
    api::MemoryOpt opt;
    opt.set_name("pickers");
    opt.set_model(api::MODEL_64K_8BIT);
    opt.set_seed(11);
    auto store = badger::Create(Ctx(), dir_, &opt);
    EXPECT_TRUE(store.ok()) << store.error().Text();
    if (store.ok()) store_ = *store;
  }
  ~PickerStore() {
    if (store_) {
      base::Error err = store_->Close(Ctx());
      EXPECT_TRUE(err.ok()) << err.Text();
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PickerStore(const PickerStore&) = delete;
  PickerStore& operator=(const PickerStore&) = delete;

  badger::Memory& store() { return *store_; }

  // Runs `write` in one read-write view and commits it.
  void Write(const std::function<void(SubstrateMutableView&)>& write) {
    auto view = store_->NewMutableView(nullptr);
    ASSERT_TRUE(view.ok()) << view.error().Text();
    write(**view);
    base::Error err = (*view)->Commit(0);
    (*view)->Discard();
    ASSERT_TRUE(err.ok()) << err.Text();
  }

  // The item cell of `code` as producers write it: key (code's domain,
  // code's seed), chunk {category, elemental, semantic, note, domain name},
  // meta the category. Returns the stored chunk.
  std::shared_ptr<api::Chunk> PutItem(const HB& code, api::Category category,
                                      const std::string& note, const HB& semantic = nullptr,
                                      const std::string& domain_name = "") {
    auto chunk = std::make_shared<api::Chunk>();
    chunk->set_category(category);
    auto elemental = hv::ProtoLoad(*code);
    EXPECT_TRUE(elemental.ok()) << elemental.error().Text();
    *chunk->mutable_elemental() = **elemental;
    if (semantic) {
      auto s = hv::ProtoLoad(*semantic);
      EXPECT_TRUE(s.ok()) << s.error().Text();
      *chunk->mutable_semantic() = **s;
    }
    chunk->set_note(note);
    chunk->set_domain(domain_name);
    std::string key = KeyBytes(NewItemMemoryKey(hv::SeedHigh(*code), hv::SeedLow(*code)));
    PutCell(key, chunk->SerializeAsString(), static_cast<uint8_t>(category));
    return chunk;
  }

  // A jump cell under (domain, ns, token, code's seed) whose chunk holds
  // only the reference {ref_domain, ns, token}.
  void PutRef(uint64_t domain, const std::string& ns, const std::string& token, const HB& code,
              const std::string& ref_domain = "") {
    api::Chunk jump;
    jump.mutable_ref()->set_domain(ref_domain);
    jump.mutable_ref()->set_namespace_(ns);
    jump.mutable_ref()->set_token(token);
    PutCell(KeyBytes(NewJumpMemoryKey(domain, ns, token, hv::SeedLow(*code))),
            jump.SerializeAsString(), 0);
  }

  void PutCell(const std::string& key, const std::string& value, uint8_t meta) {
    Write([&](SubstrateMutableView& view) {
      Cell cell(Bytes::Copy(key), Bytes::Copy(value), 0, 0, meta);
      base::Error err = view.Set(Ctx(), cell, true);
      ASSERT_TRUE(err.ok()) << err.Text();
    });
  }

  void Delete(const std::string& key) {
    Write([&](SubstrateMutableView& view) {
      base::Error err = view.Delete(Ctx(), Bytes::Copy(key));
      ASSERT_TRUE(err.ok()) << err.Text();
    });
  }

  // A read view, discarded by the caller's guard.
  std::shared_ptr<SubstrateView> View() {
    auto view = store_->NewView(nullptr);
    EXPECT_TRUE(view.ok()) << view.error().Text();
    return view.ok() ? *view : nullptr;
  }

 private:
  std::string dir_;
  std::shared_ptr<badger::Memory> store_;
};

// One result of a pick.
struct Picked {
  HB code;
  std::shared_ptr<api::Chunk> chunk;
};

// What `picker` reports over a new read view of `store`, with the pick's
// own result.
struct PickOutcome {
  std::vector<Picked> results;
  base::Error error;

  // The notes of the chunks, "-" for a result without one.
  std::vector<std::string> Notes() const {
    std::vector<std::string> out;
    for (const Picked& p : results) out.push_back(p.chunk ? p.chunk->note() : "-");
    return out;
  }
};

inline PickOutcome PickOver(SubstrateView& view, CodePicker& picker) {
  PickOutcome out;
  out.error = picker.Pick(Ctx(), view,
                          [&](const std::shared_ptr<base::Context>&, const HB& code,
                              const std::shared_ptr<api::Chunk>& chunk) {
                            out.results.push_back({code, chunk});
                            return base::Error();
                          });
  return out;
}

inline PickOutcome PickOver(PickerStore& store, CodePicker& picker) {
  std::shared_ptr<SubstrateView> view = store.View();
  if (!view) return {{}, base::Error::Uncoded("no view")};
  PickOutcome out = PickOver(*view, picker);
  view->Discard();
  return out;
}

}  // namespace mirvanta::memory::testing

#endif  // MIRVANTA_MEMORY_PICKER_TESTING_H_
