/*
 * Makes chunk producers for sets and sequences, either from a composite given whole or from
 * pickers that are resolved only when the producer runs. Both kinds share one class, and a kind
 * flag selects the category, the index texts, the way the composite is built and the message form.
 * At produce time the composite is taken or built first, then handed with an index step to the
 * shared composite routine, so a failed picker ends the call before that routine is reached. The
 * free functions at the end only arrange arguments; they resolve nothing and report no errors
 * themselves.
 */
#include "internal/memory/producer_set.h"

#include <utility>

#include "internal/base/error.h"
#include "internal/hv/domain.h"
#include "internal/hv/model.h"
#include "internal/memory/picker.h"
#include "internal/memory/producer_proto.h"
#include "internal/memory/producer_steps.h"
#include "internal/memory/store_model.h"

namespace mirvanta::memory {

namespace {

using Members = std::vector<std::shared_ptr<hv::HyperBinary>>;

// Step 1 from pickers: each resolved in order, the first failure (a code
// of another model than the store's included) returned.
base::Result<Members> ResolveMembers(const std::shared_ptr<base::Context>& ctx,
                                     SubstrateMutableView& view, const CodePickerSlice& pickers,
                                     hv::Model model) {
  std::vector<std::shared_ptr<CodePicker>> list = pickers.ToVector();
  // An empty list is caught here rather than at construction. A producer made from a null set or
  // sequence with no pickers, or from an empty token list, therefore fails with this error when it
  // is run.
  if (list.empty()) return base::Error::New(base::Code::FailedPrecondition, "no pickers?");
  Members codes;
  codes.reserve(list.size());
  // Codes are appended in picker order and repeats are kept, so the pickers for a, b, a give three
  // entries.
  for (const std::shared_ptr<CodePicker>& picker : list) {
    // A missing picker, or a first result without a code, is refused by
    // FirstResult rather than followed.
    base::Result<std::shared_ptr<hv::HyperBinary>> code =
        producer_internal::FirstCodeOf(ctx, view, picker, model);
    if (!code.ok()) return code.error();
    codes.push_back(std::move(*code));
  }
  return codes;
}

// A composite given whole must have members: the zero value has no model
// to compose or store in.
base::Error CheckGivenWhole(const hv::Composite& composite, const char* kind) {
  // Unlike an empty picker list, which is a FailedPrecondition, a memberless composite is refused
  // as a bad value, with the text "set without members?" for a set.
  if (composite.MemberCount() > 0) return base::Error();
  return base::Error::Refuse(base::Misuse::BadValue, base::Sprintf("%s without members?", kind));
}

// The member-and-whole index step with the texts of one kind: member i gets
// `member_letter`, i in decimal, ':' and the note; the whole `whole_prefix`
// and the note.
producer_internal::IndexStep MembersAndWholeStep(char member_letter, std::string whole_prefix,
                                                 const std::string& note) {
  // The texts are captured by value because the step runs after this function has returned and its
  // parameters are gone. With note "n", a set gets "s0:n" and "s1:n" for its first two members and
  // "t:n" for the whole; a sequence gets "S0:n", "S1:n" and "Q:n".
  return [member_letter, whole = whole_prefix + note, note](
             const std::shared_ptr<base::Context>& ctx, AssociativeIndex& index,
             Substrate& host, const hv::Composite& composite) {
    // Adding the char to the std::string from to_string prepends a character; adding it to the
    // bare integer would give a number instead.
    return producer_internal::ImpressMembersAndWhole(
        ctx, index, host, composite,
        [&](int64_t i) { return member_letter + std::to_string(i) + ":" + note; }, whole);
  };
}

// The set and the sequence producer: one description, two kinds.
class ListProducer final : public ChunkProducer {
 public:
  enum class Kind { kSet, kSequence };

  ListProducer(Kind kind, std::shared_ptr<const hv::Composite> composite, CodePickerSlice pickers,
               std::shared_ptr<CodePicker> step_picker, ProducerFields fields)
      : kind_(kind),
        composite_(std::move(composite)),
        pickers_(std::move(pickers)),
        step_picker_(std::move(step_picker)),
        fields_(std::move(fields)) {}

  // A given composite takes precedence and the pickers are then not consulted. What gets built
  // from pickers stays in a local and is not cached, so running the same producer again resolves
  // its pickers afresh.
  base::Result<std::shared_ptr<api::Chunk>> Produce(const std::shared_ptr<base::Context>& ctx,
                                                    SubstrateMutableView& view) override {
    const bool set = kind_ == Kind::kSet;
    std::shared_ptr<const hv::Composite> composite = composite_;
    if (composite) {
      base::Error err = CheckGivenWhole(*composite, set ? "set" : "sequence");
      if (!err.ok()) return err;
    } else {
      base::Result<std::shared_ptr<const hv::Composite>> built = Build(ctx, view);
      if (!built.ok()) return built.error();
      composite = std::move(*built);
    }
    const hv::Category category = set ? hv::Category::SET : hv::Category::SEQUENCE;
    return producer_internal::ProduceComposite(
        ctx, view, fields_, static_cast<int32_t>(category), *composite,
        MembersAndWholeStep(set ? 's' : 'S', set ? "t:" : "Q:", fields_.note));
  }

  // The composite passed on is the one given at construction, or null. One built by an earlier
  // Produce does not appear here; in that case the pickers are what describes the members.
  base::Result<std::shared_ptr<api::ChunkProducerProto>> ProtoLoad() const override {
    if (kind_ == Kind::kSet) return SetProducerMessage(composite_.get(), pickers_, fields_);
    return SequenceProducerMessage(composite_.get(), pickers_, step_picker_.get(), fields_);
  }

 private:
  // The composite from the pickers (and, for a sequence, the step picker),
  // uncomposed, in FromDomain(domain).
  base::Result<std::shared_ptr<const hv::Composite>> Build(
      const std::shared_ptr<base::Context>& ctx, SubstrateMutableView& view) const {
    // The store's model is read before any picker because each picked code is checked against it.
    // If reading it fails, that error is returned even when the picker list is empty too.
    base::Result<hv::Model> model = producer_internal::StoreModel(view);
    if (!model.ok()) return model.error();
    base::Result<Members> codes = ResolveMembers(ctx, view, pickers_, *model);
    if (!codes.ok()) return codes.error();
    // Resolved at produce time, so an empty name means D0 as it stands then, not as it stood when
    // the producer was made.
    const hv::Domain domain = hv::FromDomain(fields_.domain);
    if (kind_ == Kind::kSet) {
      base::Result<std::shared_ptr<hv::Set>> built = hv::NewSet(domain, std::move(*codes));
      if (!built.ok()) return built.error();
      return std::shared_ptr<const hv::Composite>(std::move(*built));
    }
    std::shared_ptr<hv::HyperBinary> step;  // none: the domain's own STEP
    if (step_picker_) {
      // The step is resolved after the members, so a failing member is reported ahead of a failing
      // step. Its code must be of the store's model as well.
      base::Result<std::shared_ptr<hv::HyperBinary>> code =
          producer_internal::FirstCodeOf(ctx, view, step_picker_, *model);
      if (!code.ok()) return code.error();
      step = std::move(*code);
    }
    base::Result<std::shared_ptr<hv::Sequence>> built =
        hv::NewSequenceWithStep(domain, std::move(step), std::move(*codes));
    if (!built.ok()) return built.error();
    return std::shared_ptr<const hv::Composite>(std::move(*built));
  }

  // The fields are const: Produce and ProtoLoad read the description and leave it unchanged.
  const Kind kind_;
  const std::shared_ptr<const hv::Composite> composite_;  // the set or sequence, or null
  const CodePickerSlice pickers_;
  const std::shared_ptr<CodePicker> step_picker_;  // sequences only; may be null
  const ProducerFields fields_;
};

// Makes one reference picker per token, in token order with repeats kept. No lookup happens here,
// so a token that memory does not hold shows up as an error when the producer runs.
CodePickerSlice TokenPickers(const std::string& domain, const std::string& token_namespace,
                             const std::vector<std::string>& tokens) {
  std::vector<std::shared_ptr<CodePicker>> pickers;
  pickers.reserve(tokens.size());
  for (const std::string& token : tokens) {
    pickers.push_back(ByReference(domain, token_namespace, token));
  }
  return CodePickerSlice::FromVector(std::move(pickers));
}

}  // namespace

// Pass either a set or pickers: a null set makes Produce build from the pickers. The step picker
// is null because sets have no step.
std::shared_ptr<ChunkProducer> NewSetProducer(std::shared_ptr<const hv::Set> set,
                                              CodePickerSlice pickers, ProducerFields fields) {
  return std::make_shared<ListProducer>(ListProducer::Kind::kSet, std::move(set),
                                        std::move(pickers), nullptr, std::move(fields));
}

std::shared_ptr<ChunkProducer> NewSequenceProducer(std::shared_ptr<const hv::Sequence> seq,
                                                   CodePickerSlice pickers,
                                                   std::shared_ptr<CodePicker> step_picker,
                                                   ProducerFields fields) {
  return std::make_shared<ListProducer>(ListProducer::Kind::kSequence, std::move(seq),
                                        std::move(pickers), std::move(step_picker),
                                        std::move(fields));
}

std::shared_ptr<ChunkProducer> FromSet(std::shared_ptr<const hv::Set> set, std::string note,
                                       std::string domain,
                                       std::shared_ptr<const google::protobuf::Any> extra,
                                       ChunkReferenceSlice refs) {
  return NewSetProducer(std::move(set), CodePickerSlice(),
                        NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

// No step picker is needed, since a sequence given whole is never rebuilt. A null one is accepted
// here and fails in Produce with "no pickers?".
std::shared_ptr<ChunkProducer> FromSequence(std::shared_ptr<const hv::Sequence> seq,
                                            std::string note, std::string domain,
                                            std::shared_ptr<const google::protobuf::Any> extra,
                                            ChunkReferenceSlice refs) {
  return NewSequenceProducer(
      std::move(seq), CodePickerSlice(), nullptr,
      NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

// The given domain still applies to the set itself: with "d", tokens are looked up under the empty
// domain while the set is built in the domain of "d".
std::shared_ptr<ChunkProducer> FromTokenSet(std::string token_namespace,
                                            const std::vector<std::string>& tokens,
                                            std::string note, std::string domain,
                                            std::shared_ptr<const google::protobuf::Any> extra,
                                            ChunkReferenceSlice refs) {
  // The members always come from the default domain, whatever `domain`.
  return NewSetProducer(
      nullptr, TokenPickers("", token_namespace, tokens),
      NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

std::shared_ptr<ChunkProducer> FromTokenSequence(
    std::string token_namespace, const std::vector<std::string>& tokens, std::string note,
    std::string domain, std::shared_ptr<const google::protobuf::Any> extra,
    ChunkReferenceSlice refs) {
  // Tokens are looked up in the given domain here, unlike in the token set. The pickers are made
  // in their own statement because domain is moved from below, and the order in which call
  // arguments are evaluated is not fixed.
  CodePickerSlice pickers = TokenPickers(domain, token_namespace, tokens);
  return NewSequenceProducer(
      nullptr, std::move(pickers), nullptr,
      NewProducerFields(std::move(note), std::move(domain), std::move(extra), std::move(refs)));
}

}  // namespace mirvanta::memory
