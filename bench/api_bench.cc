// Our message codec beside the bare runtime calls it wraps, for every kind of
// message that crosses the module: encode and decode, binary and JSON, each
// pair in one run. The table at the end gives, per kind and direction, the
// runtime's time over ours (1.00x: as fast as the bare runtime), from the
// fastest repetition of each side in CPU time (the machine is shared: time
// spent waiting for a core is left out).
#include <pthread.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "api/codec.h"
#include "bench/reporting.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/hv.pb.h"
#include "mirvanta/api/memory.pb.h"

namespace {

using namespace mirvanta::api;
using google::protobuf::Message;

HyperBinaryProto Seeded(int i) {
  HyperBinaryProto hv;
  hv.set_model(MODEL_1M_10BIT);
  hv.set_stable_hash(i * 7919ULL);
  hv.mutable_sparse_segmented()->set_seed(i);
  hv.mutable_sparse_segmented()->set_seed_word("member-" + std::to_string(i));
  hv.mutable_sparse_segmented()->set_offsets(std::string(1280, static_cast<char>(i)));
  return hv;
}

HyperBinarySetProto Members() {
  HyperBinarySetProto set;
  set.set_hint(HyperBinarySetProto::WEIGHTED_SET);
  for (int i = 0; i < 16; ++i) {
    *set.add_members() = Seeded(i);
    set.add_weights(1.0 / (i + 1));
  }
  return set;
}

// A stored set vector: 16 seeded members with offsets.
HyperBinaryProto SetRecord() {
  HyperBinaryProto hv;
  hv.set_hint(HyperBinaryProto::SET);
  hv.set_model(MODEL_1M_10BIT);
  hv.set_stable_hash(0x1234567890abcdefULL);
  hv.mutable_set()->set_seed(42);
  *hv.mutable_set()->mutable_contains() = Members();
  return hv;
}

CodePickerProto ItemKey(int seed) {
  CodePickerProto p;
  p.mutable_item_key()->set_domain(0x5eed);
  p.mutable_item_key()->set_seed(seed);
  return p;
}

CodePickerProto Chain(int depth) {
  CodePickerProto top;
  CodePickerProto* p = &top;
  for (int i = 1; i < depth; ++i) p = p->mutable_semantic_of();
  p->mutable_item_key()->set_seed(1);
  return top;
}

ChunkReference Reference() {
  ChunkReference ref;
  ref.set_domain("fruit");
  ref.set_namespace_("colours");
  ref.set_token("apple-red");
  return ref;
}

ChunkProducerProto SetProducer() {
  ChunkProducerProto p;
  p.set_note("note");
  p.set_domain("domain");
  *p.mutable_set()->mutable_set() = SetRecord();
  for (int i = 0; i < 16; ++i) *p.mutable_set()->add_members() = ItemKey(i);
  return p;
}

// A small producer with a picker per role and an Any beside it.
ChunkProducerProto EavProducer() {
  ChunkProducerProto p;
  p.set_note("colour of the apple");
  p.set_domain("fruit");
  auto* eav = p.mutable_eav();
  eav->mutable_eav()->set_hint(HyperBinaryProto::EAV);
  eav->mutable_eav()->set_model(MODEL_64K_8BIT);
  eav->mutable_eav()->mutable_eav()->set_seed(7);
  *eav->mutable_entity() = ItemKey(1);
  eav->mutable_attribute()->mutable_ref_key()->set_namespace_("attributes");
  eav->mutable_attribute()->mutable_ref_key()->set_token("colour");
  *eav->mutable_value() = ItemKey(3);
  (void)PackAny(Reference(), p.mutable_extra());
  return p;
}

MemoryOpt Options() {
  MemoryOpt opt;
  opt.set_name("fruit-memory");
  opt.set_model(MODEL_16M_12BIT);
  opt.set_seed(0xfeedULL);
  opt.mutable_substrate_opt()->set_gc_interval_in_secs(600);
  opt.mutable_index_opt()->set_hint("noisy");
  opt.mutable_index_opt()->set_noise_multiplier_over_nominal(4);
  opt.mutable_index_opt()->set_slot_count(1024);
  return opt;
}

Chunk StoredChunk() {
  Chunk c;
  c.set_category(SET);
  *c.mutable_elemental() = Seeded(1);
  *c.mutable_semantic() = Seeded(2);
  c.set_note("a note");
  c.set_domain("fruit");
  c.set_weight(3);
  *c.mutable_ref() = Reference();
  return c;
}

struct Kind {
  const char* name;
  std::shared_ptr<const Message> message;
  // Timed on a thread of 256 KiB of stack (as a Python thread may have),
  // where the codec looks at nesting before it works in place.
  bool small_stack = false;
};

template <typename M>
Kind Make(const char* name, M m, bool small_stack = false) {
  return {name, std::make_shared<M>(std::move(m)), small_stack};
}

const std::vector<Kind>& Kinds() {
  static const auto* kinds = new std::vector<Kind>{
      Make("vector_seeded", Seeded(5)),
      Make("vector_set16", SetRecord()),
      Make("vector_set_members16", Members()),
      Make("chunk_reference", Reference()),
      Make("picker_item_key", ItemKey(9)),
      Make("picker_chain50", Chain(50)),
      Make("picker_chain50_256k_stack", Chain(50), true),
      Make("producer_set16", SetProducer()),
      Make("producer_eav_any", EavProducer()),
      Make("memory_opt", Options()),
      Make("chunk", StoredChunk()),
  };
  return *kinds;
}

enum Direction { kEncodeBinary, kDecodeBinary, kEncodeJson, kDecodeJson };
constexpr const char* kDirections[] = {"encode_binary", "decode_binary", "encode_json", "decode_json"};

void Loop(benchmark::State& state, const Message& m, Direction dir, bool ours) {
  const std::string bytes = *EncodeBinary(m);
  const std::string text = *EncodeJson(m);
  std::unique_ptr<Message> out(m.New());
  bool ok = true;
  for (auto _ : state) {
    switch (dir) {
      case kEncodeBinary:
        if (ours) {
          auto r = EncodeBinary(m);
          ok &= r.ok();
          benchmark::DoNotOptimize(r);
        } else {
          std::string s = m.SerializeAsString();
          benchmark::DoNotOptimize(s);
        }
        break;
      case kDecodeBinary:
        if (ours) {
          ok &= DecodeBinary(bytes, out.get()).ok();
        } else {
          ok &= out->ParseFromString(bytes);
        }
        break;
      case kEncodeJson: {
        std::string s;
        if (ours) {
          auto r = EncodeJson(m);
          ok &= r.ok();
          benchmark::DoNotOptimize(r);
        } else {
          ok &= google::protobuf::util::MessageToJsonString(m, &s).ok();
          benchmark::DoNotOptimize(s);
        }
        break;
      }
      case kDecodeJson:
        if (ours) {
          ok &= DecodeJson(text, out.get()).ok();
        } else {
          ok &= google::protobuf::util::JsonStringToMessage(text, out.get()).ok();
        }
        break;
    }
  }
  if (!ok) state.SkipWithError("a call failed");
  const size_t size = dir == kEncodeBinary || dir == kDecodeBinary ? bytes.size() : text.size();
  state.SetBytesProcessed(state.iterations() * size);
}

// Runs `fn` on a thread of `bytes` of stack and waits for it.
void OnThreadWithStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0) {
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
}

void Run(benchmark::State& state, const Kind& kind, Direction dir, bool ours) {
  if (!kind.small_stack) return Loop(state, *kind.message, dir, ours);
  // The timer runs on the thread that runs the loop, so CPU time is that
  // thread's.
  OnThreadWithStack(256 << 10, [&] { Loop(state, *kind.message, dir, ours); });
}

std::string Name(const Kind& kind, int dir, bool ours) {
  return std::string(kDirections[dir]) + "/" + kind.name + (ours ? "/ours" : "/runtime");
}

void Register() {
  for (const Kind& kind : Kinds()) {
    for (int dir = 0; dir < 4; ++dir) {
      for (bool ours : {true, false}) {
        benchmark::RegisterBenchmark(Name(kind, dir, ours).c_str(), Run, std::cref(kind),
                                     static_cast<Direction>(dir), ours)
            ->Repetitions(9)
            ->MinTime(0.05);
      }
    }
  }
}

// The aim: at least this share of the bare runtime's speed everywhere.
constexpr double kAim = 0.8;

void Summary(const mirvanta::bench::BestTimes& best) {
  std::printf("\nruntime CPU time / our CPU time, fastest repetition of each (aim >= %.1fx)\n", kAim);
  std::printf("  %-26s", "kind");
  for (const char* d : kDirections) std::printf(" %14s", d);
  std::printf("\n");
  for (const Kind& kind : Kinds()) {
    std::printf("  %-26s", kind.name);
    for (int dir = 0; dir < 4; ++dir) {
      auto o = best.cpu.find(Name(kind, dir, true));
      auto r = best.cpu.find(Name(kind, dir, false));
      if (o == best.cpu.end() || r == best.cpu.end() || o->second <= 0) {
        std::printf(" %14s", "-");
        continue;
      }
      const double ratio = r->second / o->second;
      std::printf(" %13.2fx%s", ratio, ratio < kAim ? "!" : " ");
    }
    std::printf("\n");
  }
  std::printf("  (! marks a ratio under the aim)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of both sides run interleaved, so that other work on a
  // shared machine slows both alike.
  if (!mirvanta::bench::Start(argc, argv, true)) return 1;
  Register();
  mirvanta::bench::BestTimes best;
  benchmark::RunSpecifiedBenchmarks(&best);
  Summary(best);
  benchmark::Shutdown();
  return 0;
}
