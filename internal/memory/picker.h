// Code pickers: the helpers that run a picker (CountPicked, FirstResult),
// the combinators (Combined, WithCategory) and the direct pickers, which
// report a given code, chunk or composite, the semantic codes of another
// picker's chunks, or read item and jump memory by key.
//
// What a caller may rely on:
//  - Every picker here calls its callback on the thread that called Pick,
//    once per result and in its own order; the callback's first failure
//    ends the pick and Pick returns it unchanged, never wrapped. A failure
//    of the picker's own work (a scan, a decoding, a composition) ends it
//    likewise. An empty callback is called for nothing.
//  - Stop signals pass through untouched: FirstResult counts only the bare
//    Aborted as the end of its own pick, and the store's paging counts
//    OutOfRange; every picker passes both on like any other failure.
//  - Pickers are immutable once built and may be shared between threads
//    and picks. The given-composite and semantic-code pickers draw their
//    composition seeds from a random stream that every copy of the sparse
//    operation shares; the stream's generator takes its own lock for each
//    draw, so concurrent picks never tear it (which pick gets which seed
//    is theirs to arrange).
//  - Inputs that a picker needs and does not have (no code, no chunk, no
//    composite, no inner picker, a missing entry in Combined's list, a
//    sparse operation without a stream) are refused when a pick reaches
//    them, with a base::Misuse refusal naming what is missing; nothing
//    crashes.
//  - The key pickers read the item and jump prefix settings afresh at every
//    pick; a setting shorter than two bytes refuses the pick.
//  - ProtoLoad: a function picker (Combined, WithCategory, any
//    CodePickerFunc) and the given-composite picker have no message form
//    and answer null without error; the other kinds write the message form
//    of picker_proto.h.
#ifndef MIRVANTA_MEMORY_PICKER_H_
#define MIRVANTA_MEMORY_PICKER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/slice.h"
#include "internal/hv/composite.h"
#include "internal/hv/hyper_binary.h"
#include "internal/hv/sparse_operation.h"
#include "internal/memory/code_picker.h"
#include "mirvanta/api/chunk.pb.h"

namespace mirvanta::memory {

class SubstrateView;

// The picker sequence a combination keeps (the Python sequences' type).
using CodePickerSlice = base::Slice<std::shared_ptr<CodePicker>>;

// A callback that calls `inner` (when present) with the same arguments,
// then adds 1 to *count whatever inner returned, and returns inner's result
// (success without inner). The counter belongs to the caller and must
// outlive the callback. No counter: FailedPrecondition "nil receiver
// supplied".
base::Result<OnPickedCode> CountPicked(int64_t* count, OnPickedCode inner);

// The first code that `picker` reports over `view`; the chunk is ignored.
// The pick's callback answers the bare Aborted, so a picker stops after its
// first result. A pick that ends with exactly the bare Aborted, or without
// failure, is complete; any other failure (an Aborted wrapped with a message
// included) is returned unchanged. Nothing reported: the bare NotFound. A
// first result without a code is refused rather than passed on as a code.
base::Result<std::shared_ptr<hv::HyperBinary>> FirstResult(
    const std::shared_ptr<base::Context>& ctx, SubstrateView& view, CodePicker& picker);
// The same; no picker is refused.
base::Result<std::shared_ptr<hv::HyperBinary>> FirstResult(
    const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
    const std::shared_ptr<CodePicker>& picker);

// A function picker that runs the pickers in order, each with the same
// view and callback, and returns the first failure (a stop signal included)
// without running the rest. The sequence's storage is kept: an element
// replaced later is seen by later picks, an element appended later is not.
// An empty sequence picks nothing and succeeds; a missing picker is refused
// when the pick reaches it, after the pickers before it have run.
std::shared_ptr<CodePicker> Combined(CodePickerSlice pickers);
std::shared_ptr<CodePicker> Combined(std::vector<std::shared_ptr<CodePicker>> pickers);

// A function picker over every live item cell whose metadata byte equals
// the low byte of `category`, in key order (by domain, then seed), each
// with its elemental code and chunk. It walks all of item memory (the
// whole item prefix setting) but decides each cell by its metadata byte
// before the cell's value is read.
std::shared_ptr<CodePicker> WithCategory(int32_t category);

// Reports its code, with no chunk, once; the view is not read.
class GivenCodePicker final : public CodePicker {
 public:
  explicit GivenCodePicker(std::shared_ptr<hv::HyperBinary> code) : code_(std::move(code)) {}
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  const std::shared_ptr<hv::HyperBinary>& code() const { return code_; }

 private:
  const std::shared_ptr<hv::HyperBinary> code_;
};

// Reports the chunk's elemental code, rebuilt from the chunk's message at
// each pick (no options; a failure is returned unchanged), with the chunk
// itself (the same message, not a copy), once; the view is not read.
class GivenChunkPicker final : public CodePicker {
 public:
  explicit GivenChunkPicker(std::shared_ptr<api::Chunk> chunk) : chunk_(std::move(chunk)) {}
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  const std::shared_ptr<api::Chunk>& chunk() const { return chunk_; }

 private:
  const std::shared_ptr<api::Chunk> chunk_;
};

// Reports a composed composite, with no chunk, once; the view is not read.
// A composed composite (seed not 0) is reported itself. An uncomposed one
// is composed at each pick with the next 64-bit draw of the sparse
// operation's stream, shared with the operation it was copied from, so two
// picks give two compositions; the draw and composition failures are
// returned unchanged.
class GivenCompositePicker final : public CodePicker {
 public:
  GivenCompositePicker(std::shared_ptr<hv::Composite> composite, hv::SparseOperation so)
      : composite_(std::move(composite)), so_(std::move(so)) {}
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  const std::shared_ptr<hv::Composite>& composite() const { return composite_; }
  const hv::SparseOperation& so() const { return so_; }

 private:
  const std::shared_ptr<hv::Composite> composite_;
  const hv::SparseOperation so_;
};

// Runs the inner picker and reports, for each of its results, the semantic
// code of the result's chunk with that chunk. A result without a chunk has
// its item read from the view by the code's domain and seed: none there is
// NotFound "chunk not found?". A chunk without a semantic code fails
// FailedPrecondition "no semantic?". An uncomposed composite semantic code
// is composed with a seed drawn from the view's host substrate's sparse
// operation. Read, unload and composition failures are returned unchanged;
// Pick returns what the inner pick returns.
class SemanticCodePicker final : public CodePicker {
 public:
  explicit SemanticCodePicker(std::shared_ptr<CodePicker> inner) : inner_(std::move(inner)) {}
  ~SemanticCodePicker() override;
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  const std::shared_ptr<CodePicker>& inner() const { return inner_; }

  // One result turned into what this picker reports for it: *code and
  // *chunk become the semantic code and its chunk, as described above.
  static base::Error SemanticOf(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                                std::shared_ptr<hv::HyperBinary>* code,
                                std::shared_ptr<api::Chunk>* chunk);

 private:
  friend void ReleasePickerChain(std::shared_ptr<CodePicker> p);
  std::shared_ptr<CodePicker> inner_;  // emptied only on the way out
};

// A picker over item memory, scanning the latest versions; each item cell
// yields its elemental code with its chunk. What it scans, first rule
// that applies:
//  1. domain 0 and not default_domain: every item of every domain (the
//     whole item prefix setting);
//  2. seed not 0: the one item (domain, seed);
//  3. otherwise: every item of the domain.
// default_domain says that a domain of 0 means the default domain rather
// than no domain at all.
class ItemKeyPicker final : public CodePicker {
 public:
  ItemKeyPicker(uint64_t domain, bool default_domain, uint64_t seed)
      : domain_(domain), default_domain_(default_domain), seed_(seed) {}
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  uint64_t domain() const { return domain_; }
  bool default_domain() const { return default_domain_; }
  uint64_t seed() const { return seed_; }

 private:
  const uint64_t domain_;
  const bool default_domain_;
  const uint64_t seed_;
};

// A picker over jump memory (and item memory when no namespace is given),
// scanning the latest versions. What it scans, first rule that applies:
//  1. domain 0 and not default_domain: every item of every domain;
//  2. namespace empty: every item of the domain (token and seed unused);
//  3. token empty: every reference of the namespace;
//  4. seed 0: every item stored under the reference (domain, ns, token);
//  5. otherwise: the one jump cell (domain, ns, token, seed).
// Item cells yield their elemental code and chunk; jump cells the
// referenced item's elemental code and chunk, whose `ref` is the reference
// under which it was found. A jump cell whose item is gone is passed over.
class RefKeyPicker final : public CodePicker {
 public:
  RefKeyPicker(uint64_t domain, bool default_domain, std::string ns, std::string token,
               uint64_t seed)
      : domain_(domain),
        default_domain_(default_domain),
        ns_(std::move(ns)),
        token_(std::move(token)),
        seed_(seed) {}
  base::Error Pick(const std::shared_ptr<base::Context>& ctx, SubstrateView& view,
                   const OnPickedCode& callback) override;
  base::Result<std::shared_ptr<api::CodePickerProto>> ProtoLoad() const override;

  uint64_t domain() const { return domain_; }
  bool default_domain() const { return default_domain_; }
  const std::string& ns() const { return ns_; }
  const std::string& token() const { return token_; }
  uint64_t seed() const { return seed_; }

 private:
  const uint64_t domain_;
  const bool default_domain_;
  const std::string ns_;
  const std::string token_;
  const uint64_t seed_;
};

// Drops `p`. Where that destroys a chain of wrappers (semantic codes and
// the relational kinds, as deep as one likes), the levels go one at a time
// instead of each destructor recursing into the next; the wrappers'
// destructors come here.
void ReleasePickerChain(std::shared_ptr<CodePicker> p);

// The constructors of the direct pickers. None fails: what a picker lacks
// is refused when it is picked.
std::shared_ptr<GivenCodePicker> CodeAsPicker(std::shared_ptr<hv::HyperBinary> code);
std::shared_ptr<GivenChunkPicker> ChunkAsPicker(std::shared_ptr<api::Chunk> chunk);
// The composite comes first; `so` is copied and shares its stream.
std::shared_ptr<GivenCompositePicker> CompositeAsPicker(std::shared_ptr<hv::Composite> c,
                                                        hv::SparseOperation so);
std::shared_ptr<SemanticCodePicker> SemanticCode(std::shared_ptr<CodePicker> inner);

// Every item of every domain.
std::shared_ptr<ItemKeyPicker> All();
// Every item of one domain; domain 0 is the default domain's items only.
std::shared_ptr<ItemKeyPicker> ByDomain(uint64_t domain);
// The one item (domain, seed); seed 0 is ByDomain(domain).
std::shared_ptr<ItemKeyPicker> ByDomainSeed(uint64_t domain, uint64_t seed);
// Every item stored under the reference (domain name, ns, token). The
// domain id is hv::FromDomain(domain), so the empty name is the default
// domain as it stands at construction. An empty token gives every
// reference of the namespace, an empty namespace every item of the domain.
std::shared_ptr<RefKeyPicker> ByReference(std::string_view domain, std::string_view ns,
                                          std::string_view token);
// Every reference of the namespace in the domain with that id; an empty
// namespace gives every item of the domain.
std::shared_ptr<RefKeyPicker> ByDomainNamespace(uint64_t domain, std::string_view ns);

}  // namespace mirvanta::memory

#endif  // MIRVANTA_MEMORY_PICKER_H_
