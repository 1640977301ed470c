// The message forms held against each other: every value a writer accepts
// reads back as the same kind, model, stable hash and members, in the full
// and the compact form and through the binary and the JSON form; plus the
// edge cases and the bad records of each kind.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/codec.h"
#include "internal/hv/domain.h"
#include "internal/hv/ops.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/proto_registry.h"
#include "internal/hv/proto_unload.h"
#include "internal/hv/xxhash.h"

namespace mirvanta::hv {
namespace {

using base::Code;
using base::Result;
using HB = std::shared_ptr<HyperBinary>;

std::shared_ptr<base::Context> Bg() { return base::Background(); }

template <typename T>
HB Share(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return nullptr;
  return std::make_shared<T>(std::move(*r));
}

enum class Wire { kNone, kBinary, kJson };
const Wire kWires[] = {Wire::kNone, Wire::kBinary, Wire::kJson};

// The record after a trip through one of the encoded forms.
Result<api::HyperBinaryProto> Travel(const api::HyperBinaryProto& p, Wire wire) {
  api::HyperBinaryProto back;
  if (wire == Wire::kNone) return p;
  if (wire == Wire::kBinary) {
    auto bytes = api::EncodeBinary(p);
    if (!bytes.ok()) return bytes.error();
    if (auto err = api::DecodeBinary(*bytes, &back); !err.ok()) return err;
  } else {
    auto text = api::EncodeJson(p);
    if (!text.ok()) return text.error();
    if (auto err = api::DecodeJson(*text, &back); !err.ok()) return err;
  }
  return back;
}

// Written (compact or not), carried over the wire and unloaded again; the
// compact form is unloaded with the model as a hint.
Result<HB> RoundTrip(const HyperBinary& v, bool compact, Wire wire) {
  ProtoLoaderOptions load;
  if (compact) load.push_back(Compact());
  auto record = ProtoLoad(v, load);
  if (!record.ok()) return record.error();
  auto travelled = Travel(**record, wire);
  if (!travelled.ok()) return travelled.error();
  ProtoUnloaderOptions unload;
  if (compact) unload.push_back(WithModelHint(v.Model()));
  return UnloadHyperBinary(Bg(), &*travelled, unload);
}

// Same kind, model, stable hash and record; kinds add what they keep.
void ExpectSame(const HyperBinary& want, const HyperBinary& got, const std::string& where);

void ExpectSameSparse(const SparseSegmented& want, const SparseSegmented& got,
                      const std::string& where) {
  EXPECT_EQ(got.Domain().ID(), want.Domain().ID()) << where;
  EXPECT_EQ(got.SeedLow(), want.SeedLow()) << where;
  EXPECT_EQ(got.Prewired(), want.Prewired()) << where;
  EXPECT_EQ(got.SeedWord(), want.SeedWord()) << where;
  EXPECT_EQ(got.Exponent(), want.Exponent()) << where;
  EXPECT_EQ(got.IsIdentity(), want.IsIdentity()) << where;
}

void ExpectSame(const HyperBinary& want, const HyperBinary& got, const std::string& where) {
  EXPECT_EQ(typeid(got), typeid(want)) << where;
  EXPECT_EQ(got.Model(), want.Model()) << where;
  EXPECT_EQ(got.StableHash(), want.StableHash()) << where;
  if (auto* w = dynamic_cast<const SparseSegmented*>(&want)) {
    if (auto* g = dynamic_cast<const SparseSegmented*>(&got)) ExpectSameSparse(*w, *g, where);
    return;
  }
}

void ExpectRoundTrips(const HyperBinary& v, const std::string& what) {
  for (bool compact : {false, true}) {
    for (Wire wire : kWires) {
      const std::string where = what + (compact ? " compact" : " full") + " wire " +
                                std::to_string(static_cast<int>(wire)) + ": " + v.String();
      auto back = RoundTrip(v, compact, wire);
      ASSERT_TRUE(back.ok()) << where << ": " << back.error().Text();
      ExpectSame(v, **back, where);
    }
  }
}

// Random values of every kind. Each maker draws what it needs from rng.
class Maker {
 public:
  explicit Maker(uint64_t seed) : rng_(seed) {}

  Model AnyModel() { return static_cast<Model>(rng_() % 3); }  // the big models cost time
  Domain AnyDomain() {
    switch (rng_() % 3) {
      case 0: return D0();
      case 1: return FromDomain("places");
      default: return Domain(rng_());
    }
  }

  HB Sparse(Model m) {
    Domain d = AnyDomain();
    switch (rng_() % 8) {
      case 0: return Share(Result<SparseSegmented>(d.NewSparseSegmentedIdentity(m)));
      case 1: return Share(d.NewSparseSegmentedFromSeed(m, rng_()));
      case 2: return Share(d.NewSparseSegmentedFromSeedWord(m, "w" + std::to_string(rng_() % 50)));
      case 3: return Share(d.NewSparseSegmentedPrewired(m, static_cast<Prewired>(1 + rng_() % 5)));
      case 4: {
        const int64_t e = static_cast<int64_t>(rng_() % 7) - 3;
        return Share(d.NewSparseSegmentedFromSeedFull(m, rng_(), e));
      }
      case 5: {
        std::vector<uint8_t> bytes(CardinalityTotalByte(m));
        for (auto& b : bytes) b = static_cast<uint8_t>(rng_());
        return Share(d.NewSparseSegmented(m, bytes));
      }
      case 6: {
        auto a = d.NewSparseSegmentedFromSeed(m, rng_());
        auto b = d.NewSparseSegmentedFromSeedWord(m, "bound");
        return Share(bind(d.ID(), std::vector<SparseSegmented>{*a, *b}));
      }
      default: {
        auto a = d.NewSparseSegmentedFromSeedWord(m, "powered");
        return Share(Result<SparseSegmented>(Power(*a, static_cast<int64_t>(rng_() % 1000) - 500)));
      }
    }
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

TEST(ProtoRoundTrip, SparseSegmentedProperty) {
  Maker mk(1);
  for (int i = 0; i < 300; ++i) {
    HB v = mk.Sparse(mk.AnyModel());
    ASSERT_NE(v, nullptr);
    ExpectRoundTrips(*v, "sparse #" + std::to_string(i));
  }
  // Every model, the big ones once each.
  for (int m = 0; m < kModelCount; ++m) {
    auto v = FromDomain("big").NewSparseSegmentedFromSeedWordFull(static_cast<Model>(m), "x", 3);
    ASSERT_TRUE(v.ok());
    ExpectRoundTrips(*v, "model " + std::to_string(m));
    std::vector<uint8_t> bytes(CardinalityTotalByte(static_cast<Model>(m)), 0x5a);
    auto raw = D0().NewSparseSegmented(static_cast<Model>(m), bytes);
    ASSERT_TRUE(raw.ok());
    ExpectRoundTrips(*raw, "offsets model " + std::to_string(m));
  }
}

TEST(ProtoSparseSegmented, RecordsOfTheWriter) {
  // The identity in full form: hint, domain and payload not written.
  auto id = ProtoLoad(D0().NewSparseSegmentedIdentity(Model::MODEL_1M_10BIT));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ((*id)->hint(), api::HyperBinaryProto::SPARSE_SEGMENTED);
  EXPECT_EQ((*id)->domain(), 0u);
  EXPECT_FALSE((*id)->has_sparse_segmented());
  EXPECT_EQ((*id)->model(), api::MODEL_1M_10BIT);
  EXPECT_EQ((*id)->stable_hash(), IdentityHash(Model::MODEL_1M_10BIT));
  auto id_back = UnloadHyperBinary(Bg(), id->get());
  ASSERT_TRUE(id_back.ok());
  EXPECT_TRUE(IsIdentity(**id_back));

  // A seed word with exponent 3: word and exponent, no seed.
  auto word = D0().NewSparseSegmentedFromSeedWordFull(Model::MODEL_64K_8BIT, "pear", 3);
  auto rec = ProtoLoad(*word);
  ASSERT_TRUE(rec.ok());
  const auto& payload = (*rec)->sparse_segmented();
  EXPECT_EQ(payload.seed_word(), "pear");
  EXPECT_EQ(payload.seed(), 0u);
  ASSERT_TRUE(payload.has_exponent());
  EXPECT_EQ(payload.exponent().value(), 3);
  EXPECT_TRUE(payload.offsets().empty());

  // A plain seed: no exponent container for exponent 1; compact: no model or hash.
  auto seeded = FromDomain("d").NewSparseSegmentedFromSeed(Model::MODEL_16M_12BIT, 99);
  auto compact = ProtoLoad(*seeded, {Compact()});
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ((*compact)->model(), api::MODEL_64K_8BIT);
  EXPECT_EQ((*compact)->stable_hash(), 0u);
  EXPECT_EQ((*compact)->domain(), FromDomain("d").ID());
  EXPECT_EQ((*compact)->sparse_segmented().seed(), 99u);
  EXPECT_FALSE((*compact)->sparse_segmented().has_exponent());

  // Compact without a hint comes back in the 64K model from the same seed;
  // with the hint it is the vector that was written.
  auto small = UnloadHyperBinary(Bg(), compact->get());
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)->Model(), Model::MODEL_64K_8BIT);
  EXPECT_EQ((*small)->StableHash(),
            FromDomain("d").NewSparseSegmentedFromSeed(Model::MODEL_64K_8BIT, 99)->StableHash());
  auto hinted = UnloadHyperBinary(Bg(), compact->get(), {WithModelHint(Model::MODEL_16M_12BIT)});
  ASSERT_TRUE(hinted.ok());
  EXPECT_EQ((*hinted)->StableHash(), seeded->StableHash());

  // Unseeded vectors travel as their packed offsets.
  std::vector<uint8_t> bytes(CardinalityTotalByte(Model::MODEL_64K_8BIT), 7);
  auto raw = FromDomain("r").NewSparseSegmented(Model::MODEL_64K_8BIT, bytes);
  auto raw_rec = ProtoLoad(*raw);
  ASSERT_TRUE(raw_rec.ok());
  EXPECT_EQ((*raw_rec)->sparse_segmented().offsets(), std::string(bytes.begin(), bytes.end()));
  EXPECT_FALSE((*raw_rec)->sparse_segmented().has_exponent());
}

api::HyperBinaryProto SeededRecord(uint64_t seed) {
  api::HyperBinaryProto p;
  p.set_model(api::MODEL_64K_8BIT);
  p.mutable_sparse_segmented()->set_seed(seed);
  return p;
}

TEST(ProtoSparseSegmented, ReadingRecords) {
  // The prewired marker wins over a seed.
  api::HyperBinaryProto both = SeededRecord(5);
  both.mutable_sparse_segmented()->set_prewired(api::SET_MARKER);
  auto marker = UnloadHyperBinary(Bg(), &both);
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ((*marker)->StableHash(),
            D0().NewSparseSegmentedPrewired(Model::MODEL_64K_8BIT, Prewired::SET_MARKER)->StableHash());

  // A present exponent of 0 is the identity.
  api::HyperBinaryProto zero = SeededRecord(5);
  zero.mutable_sparse_segmented()->mutable_exponent()->set_value(0);
  auto ident = UnloadHyperBinary(Bg(), &zero);
  ASSERT_TRUE(ident.ok());
  EXPECT_TRUE(IsIdentity(**ident));

  // A wrong recorded hash fails; none recorded loads.
  api::HyperBinaryProto wrong = SeededRecord(5);
  wrong.set_stable_hash(12345);
  auto bad = UnloadHyperBinary(Bg(), &wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "inconsistent hash?: FailedPrecondition");
  wrong.set_stable_hash(0);
  EXPECT_TRUE(UnloadHyperBinary(Bg(), &wrong).ok());

  // Empty offsets (no seed) are the identity of domain 0.
  api::HyperBinaryProto empty;
  empty.set_domain(77);
  empty.mutable_sparse_segmented();
  auto e = UnloadHyperBinary(Bg(), &empty);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(IsIdentity(**e));
  EXPECT_EQ((*e)->Domain().ID(), 0u);
}

TEST(ProtoSparseSegmented, BadRecords) {
  struct Case {
    std::string name;
    api::HyperBinaryProto record;
    std::string text;
  };
  std::vector<Case> cases;
  {
    api::HyperBinaryProto p;
    p.mutable_sparse_segmented()->set_offsets(std::string(255, '\1'));
    cases.push_back({"short offsets", p, "offsets size mismatch?: InvalidArgument"});
  }
  {
    api::HyperBinaryProto p;
    p.set_model(api::MODEL_1M_10BIT);
    p.mutable_sparse_segmented()->set_offsets(std::string(256, '\1'));
    cases.push_back({"offsets of another model", p, "offsets size mismatch?: InvalidArgument"});
  }
  {
    // Offsets are checked against the recorded hash too.
    api::HyperBinaryProto p;
    p.set_stable_hash(1);
    p.mutable_sparse_segmented()->set_offsets(std::string(256, '\1'));
    cases.push_back({"offsets with a wrong hash", p, "inconsistent hash?: FailedPrecondition"});
  }
  {
    api::HyperBinaryProto p;
    p.set_stable_hash(1);
    cases.push_back({"identity with a wrong hash", p, "inconsistent hash?: FailedPrecondition"});
  }
  {
    api::HyperBinaryProto p = SeededRecord(3);
    p.set_model(static_cast<api::Model>(7));
    cases.push_back({"unknown model", p, UnknownModelError(static_cast<Model>(7)).Text()});
  }
  {
    api::HyperBinaryProto p;
    p.set_model(static_cast<api::Model>(-1));
    cases.push_back({"unknown model, identity", p, UnknownModelError(static_cast<Model>(-1)).Text()});
  }
  for (const Case& c : cases) {
    auto got = UnloadHyperBinary(Bg(), &c.record);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
  }
  // An unknown model given as a hint is refused the same way.
  api::HyperBinaryProto p = SeededRecord(3);
  auto hinted = UnloadHyperBinary(Bg(), &p, {WithModelHint(static_cast<Model>(9))});
  ASSERT_FALSE(hinted.ok());
  EXPECT_EQ(hinted.error().Text(), UnknownModelError(static_cast<Model>(9)).Text());
}

TEST(ProtoSparseSegmented, WriterRefusals) {
  // A vector of a model outside 0..4 cannot be read back, so it is not written.
  auto unknown = ProtoLoad(SparseSegmented::Identity(static_cast<Model>(7)));
  ASSERT_FALSE(unknown.ok());
  // Nor a seed word that is not UTF-8: the record could not be encoded.
  auto bad_word = D0().NewSparseSegmentedFromSeedWord(Model::MODEL_64K_8BIT, "\xff\xfe");
  ASSERT_TRUE(bad_word.ok());
  auto rec = ProtoLoad(*bad_word);
  ASSERT_FALSE(rec.ok());
  EXPECT_NE(rec.error().Text().find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace mirvanta::hv
