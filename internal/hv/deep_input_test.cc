// Deep valid input on a thread with a small stack: writing, encoding,
// decoding and unloading records at the nesting bound, and dropping what
// that gives, need no more of the caller's stack than shallow input does.
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "api/deep_stack.h"
#include "internal/hv/domain.h"
#include "internal/hv/knot.h"
#include "internal/hv/messages.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/sparse_segmented.h"

namespace mirvanta::hv {
namespace {

// Runs `fn` on a thread of `bytes` of stack (as a Python thread gets after
// threading.stack_size) and waits for it.
void OnThreadWithStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                &fn),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Knots nested `knots` deep around one seeded vector: two record levels
// each (the knot and its part).
std::shared_ptr<HyperBinary> NestedKnots(int knots) {
  std::shared_ptr<HyperBinary> v =
      std::make_shared<SparseSegmented>(*D0().NewSparseSegmentedFromSeed(Model::MODEL_64K_8BIT, 1));
  for (int i = 0; i < knots; ++i) v = *NewKnot(D0(), {v});
  return v;
}

TEST(DeepInput, RecordsAtTheBoundOnA256KiBStack) {
#if defined(MIRVANTA_TSAN)
  // As with the deep JSON test: ThreadSanitizer's shadow of JSON this deep
  // runs to tens of gigabytes, and nothing here is threaded.
  GTEST_SKIP() << "too large for ThreadSanitizer";
#endif
  // Built and dropped here: the value is the caller's, not deep input.
  const std::shared_ptr<HyperBinary> deep = NestedKnots(api::kMaxDepth / 2 - 1);
  const uint64_t hash = deep->StableHash();
  OnThreadWithStack(256 << 10, [&] {
    auto record = ProtoLoad(*deep);
    ASSERT_TRUE(record.ok()) << record.error().Text();
    EXPECT_EQ(api::NestingDepth(**record), api::kMaxDepth);

    auto bytes = Marshal(record->get());
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    auto text = MarshalJSON(record->get());
    ASSERT_TRUE(text.ok()) << text.error().Text();

    auto from_bytes = UnmarshalInto(*bytes, "HyperBinaryProto");
    ASSERT_TRUE(from_bytes.ok()) << from_bytes.error().Text();
    auto from_text = UnmarshalJSONInto(*text, "HyperBinaryProto");
    ASSERT_TRUE(from_text.ok()) << from_text.error().Text();
    EXPECT_TRUE(api::Equal(**from_bytes, **record));
    EXPECT_TRUE(api::Equal(**from_text, **record));
    // Decoding into a message that holds a deep one clears it first.
    ASSERT_TRUE(Unmarshal(*bytes, from_text->get()).ok());
    ASSERT_TRUE(UnmarshalJSON(*text, from_bytes->get()).ok());
    EXPECT_FALSE(api::OneLineText(**from_bytes).empty());

    auto value = UnloadHyperBinary(base::Background(),
                                   static_cast<const api::HyperBinaryProto*>(from_bytes->get()));
    ASSERT_TRUE(value.ok()) << value.error().Text();
    EXPECT_EQ((*value)->StableHash(), hash);
    // Everything made here is dropped here, at the end of the scope.
  });
}

TEST(DeepInput, OrdinaryDepthsStayOnTheCallersThread) {
  const std::shared_ptr<HyperBinary> shallow = NestedKnots(20);
  const uint64_t started = api::DeepStackThreadsStarted();
  OnThreadWithStack(256 << 10, [&] {
    auto record = ProtoLoad(*shallow);
    ASSERT_TRUE(record.ok());
    auto bytes = Marshal(record->get());
    ASSERT_TRUE(bytes.ok());
    auto back = UnmarshalInto(*bytes, "HyperBinaryProto");
    ASSERT_TRUE(back.ok());
    auto value = UnloadHyperBinary(base::Background(),
                                   static_cast<const api::HyperBinaryProto*>(back->get()));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ((*value)->StableHash(), shallow->StableHash());
    EXPECT_TRUE(MarshalJSON(record->get()).ok());
  });
  EXPECT_EQ(api::DeepStackThreadsStarted(), started);
}

}  // namespace
}  // namespace mirvanta::hv
