/*
 * Checks the geometry functions against fixed tables, the conversion between bit indexes and
 * segment offsets, the enum names, and that Initialize succeeds when called repeatedly. Known
 * models and out-of-range numbers go through the same assertions.
 */
#include "internal/hv/model.h"

#include <gtest/gtest.h>

#include "internal/hv/init.h"

namespace mirvanta::hv {
namespace {

// One row of expected results. The cardinality also serves as the expected segment size and as the
// divisor for the sparsity.
struct Geometry {
  Model model;
  uint32_t width;
  uint32_t cardinality;
  uint8_t sparsity_offset;
  uint32_t mask;
  uint32_t total_bytes;
  uint64_t true_width;
  uint64_t identity_hash;
};

TEST(ModelTest, GeometryTables) {
  // For MODEL_1M_10BIT, m is 1: the width is 2^20 = 1048576, an offset takes 10 bits, there are
  // 2^(20-10) = 1024 segments, and the packed size is 1024 / 8 x 10 = 1280 bytes.
  const Geometry cases[] = {
      {Model::MODEL_64K_8BIT, 65536, 256, 8, 0xFF, 256, 1ULL << 16, 0x34C0D99CF5A71A60ULL},
      {Model::MODEL_1M_10BIT, 1048576, 1024, 10, 0x3FF, 1280, 1ULL << 20, 0xBA3581B5972B9C8FULL},
      {Model::MODEL_16M_12BIT, 16777216, 4096, 12, 0xFFF, 6144, 1ULL << 24, 0x5648F4563FE5EABAULL},
      {Model::MODEL_256M_14BIT, 268435456, 16384, 14, 0x3FFF, 28672, 1ULL << 28,
       0x11F34E05F294C54EULL},
      // 2^32 does not fit the 32-bit width; the true width does.
      {Model::MODEL_4G_16BIT, 0, 65536, 16, 0xFFFF, 131072, 1ULL << 32, 0xE12ECC387A955073ULL},
      // Unknown models read zeros from every table.
      {static_cast<Model>(5), 1, 1, 0, 0, 0, 1, 0},
      {static_cast<Model>(-1), 1, 1, 0, 0, 0, 1, 0},
      {static_cast<Model>(0x7fffffff), 1, 1, 0, 0, 0, 1, 0},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(ModelText(g.model));
    EXPECT_EQ(Width(g.model), g.width);
    EXPECT_EQ(TrueWidth(g.model), g.true_width);
    EXPECT_EQ(Cardinality(g.model), g.cardinality);
    EXPECT_EQ(SegmentSize(g.model), g.cardinality);  // segments always equal the segment size
    EXPECT_EQ(SparsityOffset(g.model), g.sparsity_offset);
    EXPECT_EQ(SegmentMask(g.model), g.mask);
    EXPECT_EQ(CardinalityTotalByte(g.model), g.total_bytes);
    // Exact comparison of doubles works because each divisor is a power of two.
    EXPECT_EQ(Sparsity(g.model), 1.0 / g.cardinality);
    EXPECT_EQ(IdentityHash(g.model), g.identity_hash);
    EXPECT_EQ(ThresNoise(g.model), 4u);
    EXPECT_EQ(RandomOverlap(g.model), 1u);
  }
}

TEST(ModelTest, SegmentOffsetIndex) {
  // Segment 3 starts at 3 x 1024 = 3072, and offset 5 gives 3077.
  EXPECT_EQ(DimFromSegmentOffset(Model::MODEL_1M_10BIT, 3, 5), 3077u);
  EXPECT_EQ(ToSegmentOffset(Model::MODEL_1M_10BIT, 3077), std::make_pair(3u, 5u));
  // An offset above the mask is cut to its low bits.
  EXPECT_EQ(DimFromSegmentOffset(Model::MODEL_1M_10BIT, 3, 0x405), 3077u);
  // The last bit of the largest model: 0xFFFF0000 + 0xFFFF just fits in 32 bits.
  EXPECT_EQ(DimFromSegmentOffset(Model::MODEL_4G_16BIT, 65535, 65535), 0xFFFFFFFFu);
  EXPECT_EQ(ToSegmentOffset(Model::MODEL_4G_16BIT, 0xFFFFFFFFu), std::make_pair(65535u, 65535u));
}

TEST(ModelTest, NamesAndTexts) {
  EXPECT_EQ(ModelText(Model::MODEL_64K_8BIT), "MODEL_64K_8BIT");
  EXPECT_EQ(ModelText(Model::MODEL_4G_16BIT), "MODEL_4G_16BIT");
  EXPECT_EQ(ModelText(static_cast<Model>(9)), "9");
  EXPECT_EQ(ModelName(static_cast<Model>(-3)), "");
  EXPECT_EQ(PrewiredText(Prewired::ASSOCIATION_MARKER), "ASSOCIATION_MARKER");
  // 6 is the first number past the last prewired name, which tests the upper bound exactly.
  EXPECT_EQ(PrewiredText(static_cast<Prewired>(6)), "6");
  EXPECT_EQ(CategoryName(Category::BUNDLER), "BUNDLER");
  EXPECT_EQ(CategoryName(static_cast<Category>(8)), "");
}

TEST(ModelTest, InitializeRunsTheSelfTest) {
  EXPECT_TRUE(Initialize().ok());
  EXPECT_TRUE(Initialize().ok());
}

}  // namespace
}  // namespace mirvanta::hv
