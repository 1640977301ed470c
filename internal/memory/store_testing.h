// A store for the memory's tests that need a substrate: the real store, in
// memory or in a temporary directory.
#ifndef MIRVANTA_MEMORY_STORE_TESTING_H_
#define MIRVANTA_MEMORY_STORE_TESTING_H_

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/memory/badger/store.h"
#include "internal/memory/cell.h"
#include "internal/memory/substrate.h"

namespace mirvanta::memory::testing {

inline std::shared_ptr<base::Context> Ctx() { return base::Background(); }

// Parameter: true for a store in a temporary directory, false for one in
// memory.
class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "memorytest-XXXXXX").string();
      std::vector<char> buf(pattern.begin(), pattern.end());
      buf.push_back('\0');
      ASSERT_NE(::mkdtemp(buf.data()), nullptr);
      dir_ = buf.data();
    }
    api::MemoryOpt opt;
    opt.set_name("memory-test");
    opt.set_model(api::MODEL_64K_8BIT);
    opt.set_seed(7);
    auto store = badger::Create(Ctx(), dir_.empty() ? "" : dir_ + "/db", &opt);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    store_ = *store;
  }

  void TearDown() override {
    if (store_) (void)store_->Close(Ctx());
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::shared_ptr<badger::Memory>& store() const { return store_; }

  // Commits one cell in a view of its own.
  base::Error Put(const std::string& key, const std::string& value, uint8_t meta = 0) {
    auto view = store_->NewMutableView(nullptr);
    if (!view.ok()) return view.error();
    base::Error err = (*view)->Set(Ctx(), Cell(Bytes::Copy(key), Bytes::Copy(value), 0, 0, meta),
                                   false);
    if (err.ok()) err = (*view)->Commit(0);
    (*view)->Discard();
    return err;
  }

  std::shared_ptr<SubstrateView> ReadView() {
    auto view = store_->NewView(nullptr);
    EXPECT_TRUE(view.ok()) << view.error().Text();
    return view.ok() ? *view : nullptr;
  }

 private:
  std::string dir_;
  std::shared_ptr<badger::Memory> store_;
};

inline std::string StoreTestName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "OnDisk" : "InMemory";
}

}  // namespace mirvanta::memory::testing

#endif  // MIRVANTA_MEMORY_STORE_TESTING_H_
