// Labels over the real store.
#include "internal/memory/labels.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "internal/base/coding.h"
#include "internal/hv/xxhash.h"
#include "internal/memory/consumers.h"
#include "internal/memory/keys.h"
#include "internal/memory/selectors.h"
#include "internal/memory/store_testing.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {
namespace {

using base::Code;
using base::Error;
using testing::Ctx;
using testing::StoreTest;

// The seed is the same for every name, so two of these messages are equal exactly when their names
// are. The model stays unset, which the replacement test relies on.
api::MemoryOpt Named(const std::string& name) {
  api::MemoryOpt opt;
  opt.set_name(name);
  opt.set_seed(99);
  return opt;
}

using LabelTest = StoreTest;

TEST_P(LabelTest, LabelNeverWrittenIsNotFoundAndLeavesTheMessage) {
  api::MemoryOpt content = Named("untouched");
  Error err = ReadLabel(Ctx(), *store(), "nothing here", 0, &content);
  EXPECT_EQ(err.Text(), "cannot find label: 'nothing here': NotFound");
  EXPECT_TRUE(err.RootIs(Code::NotFound));
  EXPECT_EQ(content.name(), "untouched");
}

// The second write carries the lower version, 3 after 7, so a store that preferred the highest
// version would return "first". Reading with 0, 3, 7 and 12345 shows that the requested version
// selects nothing either.
TEST_P(LabelTest, LaterWriteWinsWhateverTheVersions) {
  ASSERT_TRUE(WriteLabel(Ctx(), *store(), "L", 7, Named("first")).ok());
  ASSERT_TRUE(WriteLabel(Ctx(), *store(), "L", 3, Named("second")).ok());
  for (uint64_t version : {0ull, 3ull, 7ull, 12345ull}) {
    api::MemoryOpt content = Named("before");
    content.set_model(api::MODEL_1M_10BIT);
    ASSERT_TRUE(ReadLabel(Ctx(), *store(), "L", version, &content).ok());
    // Replaced, not merged: the field the stored message lacks is gone.
    EXPECT_TRUE(api::Equal(content, Named("second")));
  }
}

TEST_P(LabelTest, LabelCellIsTheBootstrapLayerKeyWithPlainMetadata) {
  ASSERT_TRUE(WriteLabel(Ctx(), *store(), "mine", 1, Named("x")).ok());
  // The key is put together by hand instead of through NewInternalUsageKey, so a change to the
  // prefix, the hash or the slot order fails here rather than moving both sides together.
  std::string key = "IN" + base::EncodeFixed64BE(hv::Hash64FromString("BOOTSTRAP")) +
                    base::EncodeFixed64BE(hv::Hash64FromString("mine"));
  auto view = ReadView();
  auto cell = view->Get(Ctx(), Bytes::Copy(key));
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(cell->value.ToString(), *api::EncodeBinary(Named("x")));
  std::vector<std::string> metas;
  // Get does not show the metadata byte, so a scan collects it. Comparing the whole list with one
  // "0" also checks that the scan meets exactly one cell.
  WithoutContent collect([&](const std::shared_ptr<base::Context>&, std::string_view, uint64_t,
                             uint8_t meta) {
    metas.push_back(std::to_string(meta));
    return Error();
  });
  ASSERT_TRUE(view->Scan(Ctx(), *SingleCell(Bytes::Copy(key)), nullptr, collect).ok());
  EXPECT_EQ(metas, std::vector<std::string>{"0"});
  view->Discard();
}

TEST_P(LabelTest, StoredBytesOfAnotherTypeFailAsInternalAndLeaveTheMessage) {
  api::Chunk chunk;
  chunk.set_category(api::Category::SET);  // field 1 as a number; MemoryOpt's is a text
  // This write succeeds because a label stores only the encoded bytes and not their message type;
  // the mismatch comes to light when ReadLabel decodes them.
  ASSERT_TRUE(WriteLabel(Ctx(), *store(), "chunk", 1, chunk).ok());
  api::MemoryOpt content = Named("untouched");
  Error err = ReadLabel(Ctx(), *store(), "chunk", 1, &content);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.RootIs(Code::Internal));
  // rfind from position 0 tests for a leading "unmarshal: "; the rest is the decoder's own text
  // and is left open.
  EXPECT_EQ(err.Text().rfind("unmarshal: ", 0), 0u) << err.Text();
  EXPECT_EQ(content.name(), "untouched");
}

TEST_P(LabelTest, ClosedStoreRefusesLabelsAndLeavesTheMessage) {
  // Written before the close, so that a read still reaching the stored value would succeed and
  // fail the test.
  ASSERT_TRUE(WriteLabel(Ctx(), *store(), "L", 1, Named("kept")).ok());
  ASSERT_TRUE(store()->Close(Ctx()).ok());
  EXPECT_FALSE(WriteLabel(Ctx(), *store(), "L", 1, Named("late")).ok());
  api::MemoryOpt content = Named("untouched");
  EXPECT_FALSE(ReadLabel(Ctx(), *store(), "L", 1, &content).ok());
  EXPECT_EQ(content.name(), "untouched");
}

TEST_P(LabelTest, ThreadsWriteAndReadTheirOwnLabels) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread counts only in
    // its own element of `failures`, which needs no lock, and the main thread looks at them after
    // the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string label = "t" + std::to_string(t);
        std::string name = label + "-" + std::to_string(i);
        if (!WriteLabel(Ctx(), *store(), label, i, Named(name)).ok()) ++failures[t];
        api::MemoryOpt back;
        // No other thread uses this label, so the read must return the name just committed, such
        // as "t3-5" in round 5 of thread 3.
        if (!ReadLabel(Ctx(), *store(), label, 0, &back).ok() || back.name() != name) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// Each test above runs twice, once for each value of the parameter.
INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, LabelTest, ::testing::Values(false, true),
                         testing::StoreTestName);

}  // namespace
}  // namespace mirvanta::memory
