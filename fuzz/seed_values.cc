/*
 * Makes starting inputs for fuzz targets, in binary or JSON form, from two sources. One is a fixed
 * collection of vectors and sets, built on first use and written out through ProtoLoad; it grows
 * in layers, from leaves to composites of leaves to composites of composites, and drops what
 * cannot be built. The other fills messages by reflection from numbered seeds, so the same seed
 * gives the same message. MessageSeeds joins the two for a message name, and the filler itself
 * draws on the vector records whenever it meets an Any.
 */
#include "fuzz/seed_values.h"

#include <memory>
#include <random>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "api/codec.h"
#include "internal/base/result.h"
#include "internal/hv/association.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/eav.h"
#include "internal/hv/knot.h"
#include "internal/hv/learner.h"
#include "internal/hv/messages.h"
#include "internal/hv/necklace.h"
#include "internal/hv/periodic.h"
#include "internal/hv/proto_load.h"
#include "internal/hv/sequence.h"
#include "internal/hv/set.h"
#include "internal/hv/vector.h"

namespace mirvanta::fuzz {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using HB = std::shared_ptr<hv::HyperBinary>;

// Brings the results of the different constructors to one pointer type, with null for a failure,
// which the callers then drop. A result that already holds a shared pointer is passed on; a plain
// value is moved into a new shared object. The choice must be made at compile time, because a
// shared pointer to a shared pointer would not convert to HB.
template <typename T>
HB Keep(base::Result<T> r) {
  if (!r.ok()) return nullptr;
  if constexpr (std::is_convertible_v<T, HB>) {
    return *r;
  } else {
    return std::make_shared<T>(std::move(*r));
  }
}

// A handful of values of every kind, in the smallest model (the fuzzer
// mutates records; large ones only slow it down) and one larger model.
class Values {
 public:
  std::vector<HB> vectors;
  std::vector<std::shared_ptr<hv::HyperBinarySet>> sets;

  Values() {
    for (hv::Model m : {hv::Model::MODEL_64K_8BIT, hv::Model::MODEL_1M_10BIT}) {
      const std::vector<HB> leaves = Leaves(m);
      for (const HB& v : leaves) Add(v);
      // Composites reads its first two parts without a check, so at least two leaves must have
      // been built here, and two composites for the next level.
      std::vector<HB> composites = Composites(m, leaves);
      for (const HB& v : composites) Add(v);
      // One more level: composites of composites.
      for (const HB& v : Composites(m, {composites[0], composites[1], leaves[1]})) Add(v);
      sets.push_back(std::make_shared<hv::HyperBinaryUniformSet>(hv::NewUniformSet(leaves)));
      // A set without members, the edge case beside the full one.
      sets.push_back(std::make_shared<hv::HyperBinaryUniformSet>(hv::NewUniformSet(std::vector<HB>{})));
      auto weighted = hv::NewWeightedSet({leaves[0], composites[0]}, {0.25, 0.75});
      if (weighted.ok()) sets.push_back(std::make_shared<hv::HyperBinaryWeightedSet>(*weighted));
    }
  }

 private:
  void Add(const HB& v) {
    if (v != nullptr) vectors.push_back(v);
  }

  static std::vector<HB> Leaves(hv::Model m) {
    hv::Domain d = hv::D0();
    hv::Domain places = hv::FromDomain("places");
    std::vector<uint8_t> offsets(hv::CardinalityTotalByte(m), 0x5a);
    std::vector<HB> out = {
        Keep(d.NewSparseSegmentedFromSeed(m, 7)),
        Keep(places.NewSparseSegmentedFromSeedWord(m, "word")),
        Keep(d.NewSparseSegmentedPrewired(m, static_cast<hv::Prewired>(2))),
        Keep(d.NewSparseSegmentedFromSeedFull(m, 11, -3)),
        Keep(d.NewSparseSegmented(m, offsets)),
        Keep(base::Result<hv::SparseSegmented>(d.NewSparseSegmentedIdentity(m))),
        Keep(hv::NewPeriodicFull(d, m, 5, 4, 2)),
    };
    // The learner gets two observations of different weight before it is stored, so its record has
    // learned state in it.
    auto learner = hv::NewLearner(places, m, 3);
    if (learner.ok() && out[0] != nullptr && out[1] != nullptr) {
      (void)(*learner)->OnObservationWithWeight(*out[0], 1.0);
      (void)(*learner)->OnObservationWithWeight(*out[1], 0.5);
      out.push_back(*learner);
    }
    // Must stay after the learner step: until here out[0] and out[1] stand for fixed entries of
    // the list, and erasing the nulls shifts the positions.
    std::erase(out, nullptr);
    return out;
  }

  static HB Composed(const base::Result<std::shared_ptr<hv::Composite>>& c) {
    if (!c.ok()) return nullptr;
    return *c;
  }

  // Needs at least two parts. The third part of the first EAV is parts[2 % size], which is index 2
  // when there are three or more, and wraps to index 0 when there are only two.
  static std::vector<HB> Composites(hv::Model m, const std::vector<HB>& parts) {
    hv::Domain d = hv::D0();
    const std::vector<HB> two = {parts[0], parts[1]};
    std::vector<HB> out = {
        Keep(hv::NewSet(d, parts)),
        Keep(hv::NewSequence(d, two)),
        Keep(hv::NewSequenceWithStep(hv::FromDomain("steps"), parts[1], two)),
        Keep(hv::NewEAV(d, parts[0], parts[1], parts[2 % parts.size()])),
        Keep(hv::NewEAV(d, nullptr, parts[0], parts[1])),
        Keep(hv::NewAssociation(d, parts[0], "decorator", parts[1], 0.5)),
        Keep(hv::NewVector(d, m, "origin", {0.5, -0.25, 1.0}, nullptr)),
        Keep(hv::NewKnot(d, two)),
        Keep(hv::NewNecklace(d, 9, two)),
        Keep(hv::NewWeightedNecklace(d, 9, {0.5, 0.5}, two)),
    };
    std::erase(out, nullptr);
    // Composed copies record their composition seed.
    const size_t n = out.size();
    // The bound is taken before the loop adds anything, so composed copies are not composed again.
    // Indexing keeps working when push_back moves the vector's storage, where an iterator would
    // not. The originals stay in front of their copies.
    for (size_t i = 0; i < n; ++i) {
      if (auto* c = dynamic_cast<hv::Composite*>(out[i].get())) {
        if (HB composed = Composed(c->Compose(0x1234)); composed != nullptr) out.push_back(composed);
      }
    }
    return out;
  }
};

const Values& SeedValueSet() {
  static const Values* values = new Values();  // built once, used until exit
  return *values;
}

// A message that cannot be written in the asked form is left out without an error, so JSON may
// give fewer seeds than binary.
void Encode(const Message& m, Form form, std::vector<std::string>* out) {
  auto bytes = form == Form::kBinary ? api::EncodeBinary(m) : api::EncodeJson(m);
  if (bytes.ok()) out->push_back(std::move(*bytes));
}

template <typename Value>
void Records(const std::vector<std::shared_ptr<Value>>& values, Form form,
             std::vector<std::string>* out) {
  for (const auto& v : values) {
    // Each value is written in the default form and with the Compact option, so it gives up to two
    // records.
    for (bool compact : {false, true}) {
      hv::ProtoLoaderOptions options;
      if (compact) options.push_back(hv::Compact());
      auto record = hv::ProtoLoad(*v, options);
      if (record.ok()) Encode(**record, form, out);
    }
  }
}

// Fills every field of a message by reflection from a seeded stream.
class Filler {
 public:
  // The whole message follows from the order of draws on this one generator. Adding, removing or
  // moving a draw changes everything filled after it, for all seeds.
  explicit Filler(uint64_t seed) : rng_(seed) {}

  void Fill(Message* m, int depth) {
    const Descriptor* d = m->GetDescriptor();
    // This test comes before the field loop because random bytes under a random type name would
    // have no JSON form. The type URL must name the message that VectorRecords writes, and there
    // must be at least one record, or the modulo would divide by zero.
    if (d == google::protobuf::Any::descriptor()) {
      // An Any that JSON can carry: one of our own records.
      const std::vector<std::string> records = VectorRecords(Form::kBinary);
      auto* any = static_cast<google::protobuf::Any*>(m);
      any->set_type_url("type.googleapis.com/mirvanta.api.HyperBinaryProto");
      any->set_value(records[rng_() % records.size()]);
      return;
    }
    const Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Half of the oneof members are passed over. If several of one oneof are still drawn, the
      // last one set wins, as setting a member clears the others. Proto3 optional fields do not
      // count as a oneof here.
      if (f->real_containing_oneof() != nullptr && rng_() % 2 == 0) continue;
      // Ends the recursion for message types that contain themselves. With depth 1 the message
      // fields of the top message are filled, but theirs are left out.
      if (f->message_type() != nullptr && depth <= 0) continue;
      // A quarter of the remaining fields stay unset, so absent fields occur as well. Repeated
      // ones that pass get 0, 1 or 2 entries.
      if (rng_() % 4 == 0) continue;
      const int n = f->is_repeated() ? static_cast<int>(rng_() % 3) : 1;
      for (int k = 0; k < n; ++k) Set(m, r, f, depth);
    }
  }

 private:
  void Set(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        // Cutting to 32 bits keeps the extremes useful: all ones becomes -1, while a single high
        // bit such as 1 << 40 becomes 0.
        const int32_t v = static_cast<int32_t>(Number());
        rep ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const int64_t v = static_cast<int64_t>(Number());
        rep ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const uint32_t v = static_cast<uint32_t>(Number());
        rep ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t v = Number();
        rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE: {
        // Going through a signed integer gives negative values too, and dividing by a power of two
        // gives fractions: 256 becomes 0.25 and all ones becomes -1/1024. The result is always
        // finite.
        const double v = static_cast<double>(static_cast<int64_t>(Number())) / 1024.0;
        rep ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_FLOAT: {
        const float v = static_cast<float>(static_cast<int32_t>(Number())) / 64.0f;
        rep ? r->AddFloat(m, f, v) : r->SetFloat(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL: {
        const bool v = rng_() % 2 == 0;
        rep ? r->AddBool(m, f, v) : r->SetBool(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* e = f->enum_type();
        // Draws an index and then looks up its number, since enum numbers may have gaps. The value
        // is therefore always a declared one.
        const int v = e->value(static_cast<int>(rng_() % e->value_count()))->number();
        rep ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string v;
        const size_t n = rng_() % 12;
        for (size_t i = 0; i < n; ++i) {
          // Bytes fields take any byte, while string fields get only lowercase letters, because
          // protobuf expects valid UTF-8 in them. Lengths run from 0 to 11.
          v += f->type() == FieldDescriptor::TYPE_BYTES ? static_cast<char>(rng_())
                                                        : static_cast<char>('a' + rng_() % 26);
        }
        rep ? r->AddString(m, f, v) : r->SetString(m, f, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        Fill(rep ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth - 1);
        break;
    }
  }

  // Small numbers mostly, the extremes now and then.
  uint64_t Number() {
    // Zero, all ones and a single set bit come up one time in six each; the other half of the
    // draws lie between 0 and 299.
    switch (rng_() % 6) {
      case 0: return 0;
      case 1: return ~uint64_t{0};
      case 2: return uint64_t{1} << (rng_() % 64);
      default: return rng_() % 300;
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace

std::vector<std::string> VectorRecords(Form form) {
  std::vector<std::string> out;
  Records(SeedValueSet().vectors, form, &out);
  return out;
}

std::vector<std::string> SetRecords(Form form) {
  std::vector<std::string> out;
  Records(SeedValueSet().sets, form, &out);
  return out;
}

// Written values come first where the name has them, followed by the filled messages. A name that
// NewMessage does not know adds no filled ones.
std::vector<std::string> MessageSeeds(std::string_view name, Form form) {
  std::vector<std::string> out;
  if (name == "HyperBinaryProto") out = VectorRecords(form);
  if (name == "HyperBinarySetProto") out = SetRecords(form);
  if (name == "ChunkReference") Encode(*hv::NewChunkReference("places", "ns", "token"), form, &out);
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    auto m = hv::NewMessage(name);
    if (m == nullptr) break;
    // The depth cycles through 1 to 4 with the seed: seed 3 gets 4, seed 4 is back at 1.
    Filler(seed).Fill(m.get(), 1 + static_cast<int>(seed % 4));
    Encode(*m, form, &out);
  }
  return out;
}

}  // namespace mirvanta::fuzz
