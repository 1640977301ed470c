#include "internal/hv/proto_load.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include <google/protobuf/stubs/common.h>

#include "api/codec.h"
#include "api/deep_stack.h"
#include "internal/hv/association.h"
#include "internal/hv/composite_set.h"
#include "internal/hv/domain.h"
#include "internal/hv/eav.h"
#include "internal/hv/knot.h"
#include "internal/hv/learner.h"
#include "internal/hv/necklace.h"
#include "internal/hv/periodic.h"
#include "internal/hv/sequence.h"
#include "internal/hv/set.h"
#include "internal/hv/sparse_segmented.h"
#include "internal/hv/vector.h"

namespace mirvanta::hv {

using base::Code;
using base::Error;
using base::Result;

namespace {

// What one writer call knows: the gathered options and the nesting level of
// the record it fills (the outermost record is level 1, as the codec counts).
struct Writing {
  ProtoLoaderContext c;
  int level = 1;
  // Set once the writing has gone kCallerStackDepth levels down
  // (api/deep_stack.h).
  bool* deep = nullptr;
};

Error TooDeep() {
  return Error::Newf(Code::InvalidArgument,
                     "ProtoLoad: value nested deeper than a record may be (%d levels)",
                     api::kMaxDepth);
}

Error CheckText(std::string_view text, const char* what) {
  if (google::protobuf::internal::IsStructurallyValidUTF8(text.data(),
                                                          static_cast<int>(text.size()))) {
    return Error();
  }
  return Error::Refuse(base::Misuse::BadValue,
                       std::string("ProtoLoad: ") + what + " is not valid UTF-8");
}

Error CheckModel(hv::Model model) {
  if (IsKnownModel(model)) return Error();
  return UnknownModelError(model);
}

api::Model ToApi(hv::Model m) { return static_cast<api::Model>(m); }

// The fields every kind fills the same way: domain, and unless compact the
// model (and the stable hash, when the kind records one).
void WriteHeader(const Writing& w, api::HyperBinaryProto::Hint hint, uint64_t domain,
                 hv::Model model, bool with_hash, uint64_t hash, api::HyperBinaryProto* out) {
  out->set_hint(hint);
  out->set_domain(domain);
  if (!w.c.Compact) {
    out->set_model(ToApi(model));
    if (with_hash) out->set_stable_hash(hash);
  }
}

Error WriteSparseSegmented(const SparseSegmented& v, const Writing& w,
                           api::HyperBinaryProto* out) {
  if (Error err = CheckModel(v.Model()); !err.ok()) return err;
  if (Error err = CheckText(v.SeedWord(), "seed word"); !err.ok()) return err;
  WriteHeader(w, api::HyperBinaryProto::SPARSE_SEGMENTED, v.Domain().ID(), v.Model(), true,
              v.StableHash(), out);
  if (v.IsIdentity()) return Error();
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::SparseSegmentedPayload* payload = out->mutable_sparse_segmented();
  if (v.IsSeeded()) {
    if (v.Prewired() != hv::Prewired::PREWIRED_UNKNOWN) {
      payload->set_prewired(static_cast<api::Prewired>(v.Prewired()));
    } else if (!v.SeedWord().empty()) {
      payload->set_seed_word(v.SeedWord());
    } else {
      payload->set_seed(v.SeedLow());
    }
    if (v.Exponent() != 1) {
      if (w.level + 2 > api::kMaxDepth) return TooDeep();
      payload->mutable_exponent()->set_value(v.Exponent());
    }
    return Error();
  }
  payload->set_offsets(reinterpret_cast<const char*>(v.Packed().data()), v.Packed().size());
  return Error();
}

Error WriteHyperBinary(const HyperBinary& hb, const Writing& w, api::HyperBinaryProto* out);
Error WriteHyperBinarySet(const HyperBinarySet& hbs, const Writing& w,
                          api::HyperBinarySetProto* out);

// The writing of a record nested `down` levels below w's, with options c.
Writing Below(const Writing& w, int down, ProtoLoaderContext c) {
  return {c, w.level + down, w.deep};
}
Writing Below(const Writing& w, int down) { return {w.c, w.level + down, w.deep}; }

// True when the writing at `w` is to go on on a deep stack. A record this
// deep is destroyed on one too, wherever it is dropped.
bool GoesDeep(const Writing& w) {
  if (w.level < api::kCallerStackDepth) return false;
  *w.deep = true;
  return api::ShortOfStack();
}

Error OnDeepStack(const std::function<Error()>& write) {
  Error e;
  Error started = api::RunOnDeepStack([&] { e = write(); });
  return started.ok() ? e : started;
}
constexpr ProtoLoaderContext kCompact{true};

Error ZeroValue(const char* kind) {
  return Error::Refuse(base::Misuse::BadValue,
                       std::string("ProtoLoad: the zero value of ") + kind + " has no message form");
}

// A member list written as a uniform set record with Compact alone, as the
// composites, knots and necklaces write their children; `set_level` is the
// level of the set record.
Error WriteMembers(const std::vector<std::shared_ptr<HyperBinary>>& members, const Writing& w,
                   int set_level, api::HyperBinarySetProto* out) {
  if (set_level > api::kMaxDepth) return TooDeep();
  const Writing each{kCompact, set_level + 1, w.deep};
  for (const auto& m : members) {
    if (!m) return Error::Refuse(base::Misuse::Missing, "ProtoLoad: a member holds no vector");
    if (Error err = WriteHyperBinary(*m, each, out->add_members()); !err.ok()) return err;
  }
  return Error();
}

Error WriteLearner(const Learner& l, const Writing& w, api::HyperBinaryProto* out) {
  // The record's recipe is the stream state, which the zero learner lacks.
  if (!l.HasStream()) return NoStreamError();
  const LearnerState st = l.SavedState();
  WriteHeader(w, api::HyperBinaryProto::LEARNER, st.core.Domain().ID(), l.Model(), true,
              st.core.StableHash(), out);
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::LearnerPayload* payload = out->mutable_learner();
  payload->set_pcg_state(reinterpret_cast<const char*>(st.pcg_state.data()), st.pcg_state.size());
  // A load of 0 cannot travel (it reads back as no load), so a learner that
  // holds learned offsets at load 0 keeps its buffer alone; every other
  // non-zero load, negative ones included, travels with its buffer. A learner
  // with a positive load is written exactly as before.
  const bool zero_load = st.load == 0;
  bool empty_buffer = true;
  for (uint8_t b : st.buffer) {
    if (b != 0) {
      empty_buffer = false;
      break;
    }
  }
  if (!zero_load) payload->set_load(st.load);
  if (!zero_load || !empty_buffer) {
    payload->set_buffer(reinterpret_cast<const char*>(st.buffer.data()), st.buffer.size());
  }
  return Error();
}

Error WriteKnot(const Knot& k, const Writing& w, api::HyperBinaryProto* out) {
  WriteHeader(w, api::HyperBinaryProto::KNOT, k.Core().Domain().ID(), k.Model(), true,
              k.StableHash(), out);
  if (w.level + 2 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::KnotPayload* payload = out->mutable_knot();
  const Writing each = Below(w, 2, kCompact);
  for (const auto& part : k.Parts()) {
    if (!part) return Error::Refuse(base::Misuse::Missing, "ProtoLoad: a part holds no vector");
    if (Error err = WriteHyperBinary(*part, each, payload->add_parts()); !err.ok()) return err;
  }
  return Error();
}

Error WriteNecklace(const Necklace& n, const Writing& w, api::HyperBinaryProto* out) {
  if (!n.Pearls()) return ZeroValue("Necklace");
  // The record's domain is the one the bundle was drawn in: the unloader
  // learns from that domain's stream. For a necklace built in D0 at id 0 this
  // is the core's domain, 0, as for every other record.
  const hv::Domain recorded = n.BundlerDomain();
  WriteHeader(w, api::HyperBinaryProto::NECKLACE, recorded.ID(), n.Model(), true, n.StableHash(),
              out);
  if (w.level + 2 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::NecklacePayload* payload = out->mutable_necklace();
  payload->set_seed(n.BundlerSeed());
  return WriteHyperBinarySet(*n.Pearls(), Below(w, 2, kCompact), payload->mutable_pearls());
}

Error WritePeriodic(const Periodic& pv, const Writing& w, api::HyperBinaryProto* out) {
  if (Error err = CheckModel(pv.Model()); !err.ok()) return err;
  WriteHeader(w, api::HyperBinaryProto::PERIODIC, pv.Core().Domain().ID(), pv.Model(), true,
              pv.StableHash(), out);
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::PeriodicPayload* payload = out->mutable_periodic();
  payload->set_genesis(pv.Genesis());
  payload->set_period(pv.Period());
  if (pv.Exponent() != 1) {
    if (w.level + 2 > api::kMaxDepth) return TooDeep();
    payload->mutable_exponent()->set_value(pv.Exponent());
  }
  return Error();
}

// The header of a composite: its own domain; the model unless compact; the
// stable hash only when composed and not compact.
void WriteCompositeHeader(const CompositeBase& c, const Writing& w,
                          api::HyperBinaryProto::Hint hint, api::HyperBinaryProto* out) {
  WriteHeader(w, hint, c.OwnDomain().ID(), c.Model(), c.Composed(), c.StableHash(), out);
}

Error WriteSet(const Set& s, const Writing& w, api::HyperBinaryProto* out) {
  WriteCompositeHeader(s, w, api::HyperBinaryProto::SET, out);
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::SetPayload* payload = out->mutable_set();
  payload->set_seed(s.CompositionSeed());
  return WriteMembers(s.Members(), w, w.level + 2, payload->mutable_contains());
}

Error WriteSequence(const Sequence& s, const Writing& w, api::HyperBinaryProto* out) {
  WriteCompositeHeader(s, w, api::HyperBinaryProto::SEQUENCE, out);
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::SequencePayload* payload = out->mutable_sequence();
  payload->set_seed(s.CompositionSeed());
  if (Error err = WriteMembers(s.Members(), w, w.level + 2, payload->mutable_contains()); !err.ok()) {
    return err;
  }
  auto [step, custom] = s.Step();
  if (custom && step) {
    // With the sequence's own options: compact when the sequence is.
    return WriteHyperBinary(*step, Below(w, 2), payload->mutable_step());
  }
  return Error();
}

Error WriteEAV(const EAV& e, const Writing& w, api::HyperBinaryProto* out) {
  if (!e.Attribute() || !e.Value()) return ZeroValue("EAV");
  WriteCompositeHeader(e, w, api::HyperBinaryProto::EAV, out);
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::EAVPayload* payload = out->mutable_eav();
  payload->set_seed(e.CompositionSeed());
  std::vector<std::shared_ptr<HyperBinary>> members;
  if (e.Entity()) members.push_back(e.Entity());
  members.push_back(e.Attribute());
  members.push_back(e.Value());
  return WriteMembers(members, w, w.level + 2, payload->mutable_contains());
}

Error WriteAssociation(const Association& a, const Writing& w, api::HyperBinaryProto* out) {
  if (!a.Root() || !a.Target()) return ZeroValue("Association");
  if (Error err = CheckText(a.Decorator(), "decorator"); !err.ok()) return err;
  const double weight = a.Weight();
  WriteCompositeHeader(a, w, api::HyperBinaryProto::ASSOCIATION, out);
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::AssociationPayload* payload = out->mutable_association();
  payload->set_seed(a.CompositionSeed());
  if (Error err = WriteMembers({a.Root(), a.Target()}, w, w.level + 2, payload->mutable_contains());
      !err.ok()) {
    return err;
  }
  payload->set_decorator(a.Decorator());
  if (weight == 0) {
    // A weight of 0 stays off the wire like any zero and would read back as
    // 1, so it travels, sign included, as the one weight of the member set,
    // which set readers ignore; every other weight is written as it was.
    payload->mutable_contains()->add_weights(weight);
  } else if (!(weight == 1)) {
    payload->set_weight(weight);
  }
  return Error();
}

Error WriteVector(const Vector& v, const Writing& w, api::HyperBinaryProto* out) {
  auto [step, custom] = v.Step();
  if (Error err = CheckText(v.OriginWord(), "origin"); !err.ok()) return err;
  WriteCompositeHeader(v, w, api::HyperBinaryProto::VECTOR, out);
  if (w.level + 1 > api::kMaxDepth) return TooDeep();
  api::HyperBinaryProto::VectorPayload* payload = out->mutable_vector();
  payload->set_seed(v.CompositionSeed());
  payload->set_origin(v.OriginWord());
  payload->mutable_coords()->Add(v.Coords().begin(), v.Coords().end());
  if (custom && step) {
    // Always in the full form: the vector's unloader gives it no hint.
    return WriteHyperBinary(*step, Below(w, 2, ProtoLoaderContext{}), payload->mutable_step());
  }
  return Error();
}

Error WriteHyperBinary(const HyperBinary& hb, const Writing& w, api::HyperBinaryProto* out) {
  if (w.level > api::kMaxDepth) return TooDeep();
  if (GoesDeep(w)) return OnDeepStack([&] { return WriteHyperBinary(hb, w, out); });
  if (auto* v = dynamic_cast<const SparseSegmented*>(&hb)) return WriteSparseSegmented(*v, w, out);
  if (auto* v = dynamic_cast<const Set*>(&hb)) return WriteSet(*v, w, out);
  if (auto* v = dynamic_cast<const Sequence*>(&hb)) return WriteSequence(*v, w, out);
  if (auto* v = dynamic_cast<const EAV*>(&hb)) return WriteEAV(*v, w, out);
  if (auto* v = dynamic_cast<const Association*>(&hb)) return WriteAssociation(*v, w, out);
  if (auto* v = dynamic_cast<const Vector*>(&hb)) return WriteVector(*v, w, out);
  if (auto* v = dynamic_cast<const Learner*>(&hb)) return WriteLearner(*v, w, out);
  if (auto* v = dynamic_cast<const Knot*>(&hb)) return WriteKnot(*v, w, out);
  if (auto* v = dynamic_cast<const Necklace*>(&hb)) return WriteNecklace(*v, w, out);
  if (auto* v = dynamic_cast<const Periodic*>(&hb)) return WritePeriodic(*v, w, out);
  return Error::Refuse(base::Misuse::WrongKind,
                       "ProtoLoad: this kind of vector has no message form");
}

Error WriteHyperBinarySet(const HyperBinarySet& hbs, const Writing& w,
                          api::HyperBinarySetProto* out) {
  if (w.level > api::kMaxDepth) return TooDeep();
  if (GoesDeep(w)) return OnDeepStack([&] { return WriteHyperBinarySet(hbs, w, out); });
  Result<std::vector<WeightedMember>> members = hbs.Snapshot();
  if (!members.ok()) return members.error();
  const bool weighted = dynamic_cast<const HyperBinaryWeightedSet*>(&hbs) != nullptr;
  if (!weighted && dynamic_cast<const HyperBinaryUniformSet*>(&hbs) == nullptr) {
    return Error::Refuse(base::Misuse::WrongKind, "ProtoLoad: this kind of set has no message form");
  }
  out->set_hint(weighted ? api::HyperBinarySetProto::WEIGHTED_SET
                         : api::HyperBinarySetProto::UNIFORM_SET);
  const Writing each = Below(w, 1);
  for (const WeightedMember& m : *members) {
    if (Error err = WriteHyperBinary(*m.member, each, out->add_members()); !err.ok()) return err;
    if (weighted) out->add_weights(m.weight);
  }
  return Error();
}

}  // namespace

Result<std::shared_ptr<api::HyperBinaryProto>> ProtoLoad(const HyperBinary& hb,
                                                         const ProtoLoaderOptions& options) {
  bool deep = false;
  Writing w{GatherProtoLoadConfig(options), 1, &deep};
  auto out = std::make_shared<api::HyperBinaryProto>();
  Error err = WriteHyperBinary(hb, w, out.get());
  if (deep) out = api::ReleasedOnDeepStack(std::move(out));
  if (!err.ok()) return err;
  return out;
}

}  // namespace mirvanta::hv

namespace mirvanta::hv {

Result<std::shared_ptr<api::HyperBinarySetProto>> ProtoLoad(const HyperBinarySet& hbs,
                                                            const ProtoLoaderOptions& options) {
  bool deep = false;
  Writing w{GatherProtoLoadConfig(options), 1, &deep};
  auto out = std::make_shared<api::HyperBinarySetProto>();
  Error err = WriteHyperBinarySet(hbs, w, out.get());
  if (deep) out = api::ReleasedOnDeepStack(std::move(out));
  if (!err.ok()) return err;
  return out;
}

}  // namespace mirvanta::hv
