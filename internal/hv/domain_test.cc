/*
 * Checks the factories of Domain against pinned bytes, hashes and texts, and against each other.
 * Each factory yields a vector that carries the domain's id as SeedHigh, its own seed as SeedLow
 * and an exponent, except that identities carry zeros. Since Equal looks at hashes alone, seeds,
 * exponents and texts are compared separately. One test changes D0, which is shared state, and
 * sets it back before it ends.
 */
#include "internal/hv/domain.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/hv/sparse_operation.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {
namespace {

using Bytes = std::vector<uint8_t>;
// The packed sizes used below follow from the models: 256 offsets of 8 bits take 256 bytes, and
// 1024 offsets of 10 bits take 1280.
constexpr Model k8 = Model::MODEL_64K_8BIT;
constexpr Model k10 = Model::MODEL_1M_10BIT;

// Copies the first n packed bytes; n must not exceed the packed size, as nothing here checks it.
Bytes FirstBytes(const SparseSegmented& ss, size_t n) {
  return Bytes(ss.Packed().data(), ss.Packed().data() + n);
}

TEST(DomainTest, IdentityOfAnyDomain) {
  // An identity drops the id of the domain that made it, so SeedHigh is 0 and not 0x1234.
  SparseSegmented id = Domain(0x1234).NewSparseSegmentedIdentity(k8);
  EXPECT_TRUE(id.IsIdentity());
  EXPECT_EQ(id.SeedHigh(), 0u);
  EXPECT_EQ(id.SeedLow(), 0u);
  EXPECT_EQ(id.Exponent(), 0);
  EXPECT_EQ(id.StableHash(), 0x34C0D99CF5A71A60ULL);
  EXPECT_EQ(id.String(), "ss(m=MODEL_64K_8BIT, IDENTITY)");
  // This factory returns a plain vector and has no way to report an error, so a number that names
  // no model still gives an identity, with hash 0.
  SparseSegmented unknown = Domain(1).NewSparseSegmentedIdentity(static_cast<Model>(5));
  EXPECT_TRUE(unknown.IsIdentity());
  EXPECT_EQ(unknown.StableHash(), 0u);
}

TEST(DomainTest, FromOffsets) {
  Domain d(42);
  // All-zero offsets are recognised as the identity, which loses the domain id 42 as well.
  EXPECT_TRUE(d.NewSparseSegmented(k8, Bytes(256, 0))->IsIdentity());
  EXPECT_EQ(d.NewSparseSegmented(k8, Bytes(256, 0))->SeedHigh(), 0u);
  EXPECT_TRUE(d.NewSparseSegmented(k8, Bytes())->IsIdentity());
  // One byte short of the 256 that k8 needs; only the exact size or no bytes at all is accepted.
  auto short_one = d.NewSparseSegmented(k8, Bytes(255, 1));
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().Text(), "offsets size mismatch?: InvalidArgument");
  EXPECT_TRUE(short_one.error().RootIs(base::Code::InvalidArgument));
  // Unknown model: no offsets give a vector without offsets whose hash is 0;
  // any offsets fail.
  auto none = d.NewSparseSegmented(static_cast<Model>(9), Bytes());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->StableHash(), 0u);
  EXPECT_FALSE(d.NewSparseSegmented(static_cast<Model>(9), Bytes(256, 1)).ok());

  // The caller's bytes are copied: changing them later changes nothing.
  Bytes mine(1280, 0x5A);
  // 0x5A in every byte keeps the offsets from being all zero, so this stays an ordinary vector and
  // not an identity.
  auto v = d.NewSparseSegmented(k10, mine);
  ASSERT_TRUE(v.ok());
  const uint64_t hash = v->StableHash();
  std::fill(mine.begin(), mine.end(), 0);
  EXPECT_EQ(v->StableHash(), hash);
  // The stable hash is the plain hash of the packed bytes; seeds and exponent do not enter it.
  EXPECT_EQ(Hash64FromBytes(v->Packed().bytes()), hash);
  EXPECT_EQ(v->SeedHigh(), 42u);
  // Offsets given by the caller come from no seed, so only the domain id is recorded.
  EXPECT_EQ(v->SeedLow(), 0u);
  EXPECT_EQ(v->Exponent(), 0);
}

TEST(DomainTest, SeededVectors) {
  Domain d0(0);
  auto v = d0.NewSparseSegmentedFromSeed(k8, 1).value();
  // Four bytes are one group of four 8-bit offsets. They show where a change of stream or packing
  // begins, while the hash below covers the whole vector.
  EXPECT_EQ(FirstBytes(v, 4), (Bytes{0x47, 0xE6, 0x14, 0xBE}));
  EXPECT_EQ(v.SeedLow(), 1u);
  EXPECT_EQ(v.Exponent(), 1);
  EXPECT_EQ(v.StableHash(), 0xAA309D2CDD824E33ULL);
  EXPECT_EQ(v.String(),
            "ss(m=MODEL_64K_8BIT, hash=0xaa309d2cdd824e33, seed=0x0000000000000001, exp=1)");

  auto v10 = d0.NewSparseSegmentedFromSeed(k10, 1).value();
  // Four 10-bit offsets fill 40 bits, so one group is five bytes here.
  EXPECT_EQ(FirstBytes(v10, 5), (Bytes{0xD1, 0xCE, 0x64, 0x51, 0xBE}));
  EXPECT_EQ(v10.StableHash(), 0xAE4712C50394F932ULL);

  auto word = d0.NewSparseSegmentedFromSeedWord(k8, "a").value();
  // A word is turned into a numeric low seed, but the vector also keeps the word, and the text
  // shows it in place of the seed.
  EXPECT_EQ(word.SeedLow(), 0xD24EC4F1A98C6E5BULL);
  EXPECT_EQ(word.SeedWord(), "a");
  EXPECT_EQ(word.Exponent(), 1);
  EXPECT_EQ(word.StableHash(), 0xF7A455C551DB3374ULL);
  EXPECT_EQ(word.String(), "ss(m=MODEL_64K_8BIT, hash=0xf7a455c551db3374, 'a', exp=1)");

  // Seed 0 counts as unseeded in the text.
  auto zero = d0.NewSparseSegmentedFromSeed(k8, 0).value();
  // The hash is read from the vector, so only the layout is checked: neither seed nor exp appears.
  // The cast makes the argument match %llx where uint64_t is unsigned long.
  EXPECT_EQ(zero.String(), base::Sprintf("ss(m=MODEL_64K_8BIT, hash=0x%016llx)",
                                         (unsigned long long)zero.StableHash()));

  // Another domain draws another stream and records its id.
  auto other = Domain(5).NewSparseSegmentedFromSeed(k8, 1).value();
  // Equal ignores the domain, so a false result means that the offsets themselves differ.
  EXPECT_FALSE(other.Equal(v));
  EXPECT_EQ(other.SeedHigh(), 5u);
}

TEST(DomainTest, PrewiredVectors) {
  auto step = D0().NewSparseSegmentedPrewired(k8, Prewired::STEP).value();
  EXPECT_EQ(step.SeedLow(), 0xC5824F3B5732065AULL);
  EXPECT_EQ(step.Prewired(), Prewired::STEP);
  // A prewired vector is an ordinary seeded vector with a fixed seed; only the recorded tag and
  // the text tell them apart.
  EXPECT_TRUE(step.Equal(D0().NewSparseSegmentedFromSeed(k8, 0xC5824F3B5732065AULL).value()));
  EXPECT_EQ(step.String(), base::Sprintf("ss(m=MODEL_64K_8BIT, hash=0x%016llx, STEP, exp=1)",
                                         (unsigned long long)step.StableHash()));
  // PREWIRED_UNKNOWN is accepted: its seed is the hash of its name, and the text falls back to
  // printing that seed.
  auto unknown = D0().NewSparseSegmentedPrewired(k8, Prewired::PREWIRED_UNKNOWN).value();
  EXPECT_EQ(unknown.Prewired(), Prewired::PREWIRED_UNKNOWN);
  EXPECT_EQ(unknown.SeedLow(), Hash64FromString("PREWIRED_UNKNOWN"));
  EXPECT_EQ(unknown.String(),
            base::Sprintf("ss(m=MODEL_64K_8BIT, hash=0x%016llx, seed=0x%016llx, exp=1)",
                          (unsigned long long)unknown.StableHash(),
                          (unsigned long long)unknown.SeedLow()));
}

TEST(DomainTest, FullFactories) {
  Domain d(3);
  // Exponent 0 gives the identity whichever way the seed is given.
  EXPECT_TRUE(d.NewSparseSegmentedFromSeedFull(k8, 7, 0)->IsIdentity());
  EXPECT_TRUE(d.NewSparseSegmentedPrewiredFull(k8, Prewired::STEP, 0)->IsIdentity());
  EXPECT_TRUE(d.NewSparseSegmentedFromSeedWordFull(k8, "x", 0)->IsIdentity());
  // Exponent 1 matches the short factory. The texts are compared too because Equal would miss a
  // differing seed or exponent.
  auto one = d.NewSparseSegmentedFromSeedFull(k8, 7, 1).value();
  auto plain = d.NewSparseSegmentedFromSeed(k8, 7).value();
  EXPECT_TRUE(one.Equal(plain));
  EXPECT_EQ(one.String(), plain.String());
  // 2^32 is 0 in its low 32 bits and 0 modulo every segment size.
  EXPECT_TRUE(d.NewSparseSegmentedFromSeedFull(k8, 7, int64_t{1} << 32)->IsIdentity());
  // Only the low 32 bits of the exponent count: 2^32 + 3 is cut to 3, in the recorded value and in
  // the offsets.
  auto cut = d.NewSparseSegmentedFromSeedFull(k8, 7, (int64_t{1} << 32) + 3).value();
  EXPECT_EQ(cut.Exponent(), 3);
  EXPECT_TRUE(cut.Equal(d.NewSparseSegmentedFromSeedFull(k8, 7, 3).value()));
  // A negative exponent keeps its sign in the record.
  auto word = d.NewSparseSegmentedFromSeedWordFull(k8, "x", -5).value();
  EXPECT_EQ(word.SeedWord(), "x");
  EXPECT_EQ(word.Exponent(), -5);
  auto marker = d.NewSparseSegmentedPrewiredFull(k8, Prewired::EAV_MARKER, 2).value();
  EXPECT_EQ(marker.Prewired(), Prewired::EAV_MARKER);
  EXPECT_EQ(marker.Exponent(), 2);
}

TEST(DomainTest, UnknownModelIsRefusedBySeededFactories) {
  const Model bad = static_cast<Model>(5);
  Domain d(1);
  EXPECT_FALSE(d.NewSparseSegmentedFromSeed(bad, 1).ok());
  EXPECT_FALSE(d.NewSparseSegmentedPrewired(bad, Prewired::STEP).ok());
  EXPECT_FALSE(d.NewSparseSegmentedFromSeedWord(bad, "a").ok());
  // With a known model exponent 0 would give an identity, so this shows that the model is checked
  // even then.
  EXPECT_FALSE(d.NewSparseSegmentedFromSeedFull(bad, 1, 0).ok());
  // Making the operation does not fail; the bad model is refused once a vector is asked for.
  SparseOperation so = d.NewSparseOperation(bad, 1);
  EXPECT_FALSE(d.NewRandomSparseSegmented(so).ok());
  // The refusal has to come before the draw. The next value still equals the first one of a fresh
  // generator with the same domain id 1 and seed 1.
  EXPECT_EQ(so.RandomUint64().value(), NewRNG(1, 1)->Next());  // nothing was drawn
}

TEST(DomainTest, FromDomainAndD0) {
  EXPECT_EQ(FromDomain("").ID(), 0u);
  EXPECT_EQ(FromDomain("people").ID(), Hash64FromString("people"));
  // From here on D0 has another id for the whole process, not just for this test.
  SetD0(Domain(0xBEEF));
  EXPECT_EQ(FromDomain("").ID(), 0xBEEFu);
  EXPECT_EQ(D0().ID(), 0xBEEFu);
  // Needed for whatever runs later in the process, including a repeat of this test, whose first
  // check expects id 0.
  SetD0(Domain(0));
  EXPECT_EQ(FromDomain("").ID(), 0u);
  EXPECT_EQ(NewDomain(17).ID(), 17u);
}

TEST(DomainTest, SparseOperations) {
  SparseOperation so = Domain(0).NewSparseOperation(k10, 99);
  // 99 is 0x63. A domain id of 0 is left out of the text, while the 0xAB below is printed before
  // the dash.
  EXPECT_EQ(so.String(), "SparseOperation(model=MODEL_1M_10BIT, seed=0x0000000000000063)");
  EXPECT_EQ(so.Cardinality(), 1024u);
  EXPECT_EQ(so.Width(), 1048576u);
  // 1/1024 is a power of two and exact in a double, so comparing with EXPECT_EQ is sound.
  EXPECT_EQ(so.Sparsity(), 1.0 / 1024);
  SparseOperation named = Domain(0xAB).NewSparseOperation(k8, 1);
  EXPECT_EQ(named.String(),
            "SparseOperation(model=MODEL_64K_8BIT, seed=0x00000000000000ab-0000000000000001)");
  EXPECT_EQ(named.Domain().ID(), 0xABu);
  EXPECT_EQ(named.SeedHigh(), 0xABu);
  EXPECT_EQ(named.SeedLow(), 1u);

  // Random vectors take the factory's domain and one draw each; copies share
  // the stream.
  SparseOperation copy = so;
  // A second stream with the same seeds, stepped alongside to predict each draw.
  PcgStream expect = pcgFromSeed(0, 99);
  Domain d(7);
  auto a = d.NewRandomSparseSegmented(so).value();
  // Drawing through the copy moves the shared stream on, so b gets the second value and not the
  // first again.
  auto b = d.NewRandomSparseSegmented(copy).value();
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ(a.SeedLow(), expect.Next());
  EXPECT_EQ(b.SeedLow(), expect.Next());
  EXPECT_EQ(a.SeedHigh(), 7u);
  EXPECT_TRUE(a.Equal(d.NewSparseSegmentedFromSeed(k10, a.SeedLow()).value()));
  // Equal stream states show that the two vectors used exactly two draws. This has to precede the
  // next check, which advances both streams.
  EXPECT_EQ(so.RNG()->Stream().low, expect.low);
  EXPECT_EQ(so.RandomUint64().value(), expect.Next());

  // A default-constructed operation cannot draw, and reports that as an error.
  SparseOperation empty;
  EXPECT_FALSE(empty.RandomUint64().ok());
  EXPECT_FALSE(Domain(0).NewRandomSparseSegmented(empty).ok());
}

}  // namespace
}  // namespace mirvanta::hv
