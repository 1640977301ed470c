#include "internal/memory/picker_chain.h"

#include <functional>
#include <vector>

#include "api/nesting.h"
#include "internal/memory/picker.h"
#include "internal/memory/relational.h"

namespace mirvanta::memory {

using base::Code;
using base::Error;
using HB = std::shared_ptr<hv::HyperBinary>;
using ChunkPtr = std::shared_ptr<api::Chunk>;

namespace {

struct Level {
  const SemanticCodePicker* semantic = nullptr;
  const RelationalPicker* relational = nullptr;
  const SequenceMembersPicker* sequence = nullptr;
  bool source() const { return semantic == nullptr; }
};

class Chain {
 public:
  Chain(const std::shared_ptr<base::Context>& ctx, SubstrateView& view)
      : ctx_(ctx), view_(view) {}

  // Walks down from `top`; the first wrapper without its inner picker is
  // refused as its own pick refuses it.
  Error Walk(CodePicker& top) {
    CodePicker* p = &top;
    for (;;) {
      Level l;
      CodePicker* inner = nullptr;
      if ((l.semantic = dynamic_cast<const SemanticCodePicker*>(p))) {
        inner = l.semantic->inner().get();
        if (!inner) return Error::Refuse(base::Misuse::Missing, "SemanticCode: no inner picker?");
      } else if ((l.relational = dynamic_cast<const RelationalPicker*>(p))) {
        inner = l.relational->field().get();
        if (!inner) return l.relational->MissingField();
      } else if ((l.sequence = dynamic_cast<const SequenceMembersPicker*>(p))) {
        inner = l.sequence->seq().get();
        if (!inner) return Error::Refuse(base::Misuse::Missing, "SequenceMembers: no sequence picker?");
      } else {
        base_ = p;
        return Error();
      }
      if (static_cast<int>(levels_.size()) + 2 > api::kMaxDepth) {
        return Error::Newf(Code::InvalidArgument, "Pick: picker chain nested deeper than %d levels",
                           api::kMaxDepth);
      }
      levels_.push_back(l);
      p = inner;
    }
  }

  Error Pick(const OnPickedCode& callback) {
    const int top = NextSource(0);
    return Emit(top, 0, [&] { return FirstOf(top + 1); }, callback);
  }

 private:
  using First = std::function<base::Result<HB>()>;

  int n() const { return static_cast<int>(levels_.size()); }

  // The first source level at or below k (n: the bottom picker).
  int NextSource(int k) const {
    while (k < n() && !levels_[k].source()) ++k;
    return k;
  }

  // Runs the source at `src` (its field's first code from `first`), each
  // result passed up through the semantic levels src-1 .. lo to `cb`.
  Error Emit(int src, int lo, const First& first, const OnPickedCode& cb) {
    const OnPickedCode up = [&, src, lo](const std::shared_ptr<base::Context>& c, const HB& code,
                                         const ChunkPtr& chunk) -> Error {
      HB cur = code;
      ChunkPtr ch = chunk;
      for (int i = src - 1; i >= lo; --i) {
        Error err = SemanticCodePicker::SemanticOf(c, view_, &cur, &ch);
        if (!err.ok()) return err;
      }
      return cb ? cb(c, cur, ch) : Error();
    };
    if (src == n()) return base_->Pick(ctx_, view_, up);
    const Level& l = levels_[src];
    if (l.relational) {
      base::Result<HB> code = first();
      if (!code.ok()) return code.error();
      return l.relational->PickFrom(ctx_, view_, **code, up);
    }
    return l.sequence->PickPositions(ctx_, view_, first, up);
  }

  // What FirstResult of the part of the chain from level k down gives,
  // worked out from the bottom up: each source level probes once, with the
  // first code of the part below it.
  base::Result<HB> FirstOf(int k) {
    std::vector<int> sources;
    for (int i = NextSource(k); i < n(); i = NextSource(i + 1)) sources.push_back(i);
    const First none = [] { return base::Result<HB>(HB()); };
    base::Result<HB> code = FirstEmitted(n(), sources.empty() ? k : sources.back() + 1, none);
    for (size_t j = sources.size(); j-- > 0;) {
      if (!code.ok()) return code;
      const HB below = *code;
      const First given = [below] { return base::Result<HB>(below); };
      code = FirstEmitted(sources[j], j == 0 ? k : sources[j - 1] + 1, given);
    }
    return code;
  }

  // FirstResult over Emit(src, lo, first).
  base::Result<HB> FirstEmitted(int src, int lo, const First& first) {
    uint64_t calls = 0;
    HB kept;
    Error err = Emit(src, lo, first,
                     [&](const std::shared_ptr<base::Context>&, const HB& code, const ChunkPtr&) {
                       if (calls == 0) kept = code;
                       ++calls;
                       return Error::Status(Code::Aborted);
                     });
    if (!err.ok() && !err.Is(Code::Aborted)) return err;
    if (calls == 0) return Error::Status(Code::NotFound);
    if (!kept) return Error::Refuse(base::Misuse::Missing, "FirstResult: the picker reported no code?");
    return kept;
  }

  const std::shared_ptr<base::Context>& ctx_;
  SubstrateView& view_;
  std::vector<Level> levels_;  // from the top down
  CodePicker* base_ = nullptr;
};

}  // namespace

Error PickChain(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                CodePicker& top, const OnPickedCode& callback) {
  Chain chain(ctx, view);
  Error err = chain.Walk(top);
  if (!err.ok()) return err;
  return chain.Pick(callback);
}

}  // namespace mirvanta::memory
