// Our encode/decode against the bare runtime calls, on the messages that
// cross the module most: a stored vector record (a set of 16 seeded members
// with offsets), a chunk producer (our own writer) and a picker chain.
#include <benchmark/benchmark.h>

#include <string>

#include <google/protobuf/util/json_util.h>

#include "api/codec.h"
#include "bench/reporting.h"
#include "mirvanta/api/chunk.pb.h"
#include "mirvanta/api/hv.pb.h"

namespace {

using namespace mirvanta::api;

HyperBinaryProto SetRecord() {
  HyperBinaryProto hv;
  hv.set_hint(HyperBinaryProto::SET);
  hv.set_model(MODEL_1M_10BIT);
  hv.set_stable_hash(0x1234567890abcdefULL);
  auto* set = hv.mutable_set();
  set->set_seed(42);
  for (int i = 0; i < 16; ++i) {
    auto* m = set->mutable_contains()->add_members();
    m->set_model(MODEL_1M_10BIT);
    m->set_stable_hash(i * 7919ULL);
    m->mutable_sparse_segmented()->set_seed(i);
    m->mutable_sparse_segmented()->set_seed_word("member-" + std::to_string(i));
    m->mutable_sparse_segmented()->set_offsets(std::string(1280, static_cast<char>(i)));
    set->mutable_contains()->add_weights(1.0 / (i + 1));
  }
  return hv;
}

ChunkProducerProto Producer() {
  ChunkProducerProto p;
  p.set_note("note");
  p.set_domain("domain");
  *p.mutable_set()->mutable_set() = SetRecord();
  for (int i = 0; i < 16; ++i) p.mutable_set()->add_members()->mutable_item_key()->set_seed(i);
  return p;
}

CodePickerProto Chain(int depth) {
  CodePickerProto top;
  CodePickerProto* p = &top;
  for (int i = 1; i < depth; ++i) p = p->mutable_semantic_of();
  p->mutable_item_key()->set_seed(1);
  return top;
}

template <typename M>
void Encode(benchmark::State& state, const M& m, bool ours) {
  for (auto _ : state) {
    if (ours) {
      auto r = EncodeBinary(m);
      benchmark::DoNotOptimize(r);
    } else {
      std::string s = m.SerializeAsString();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetBytesProcessed(state.iterations() * m.ByteSizeLong());
}

template <typename M>
void Decode(benchmark::State& state, const M& m, bool ours) {
  const std::string bytes = *EncodeBinary(m);
  M out;
  for (auto _ : state) {
    if (ours) {
      auto e = DecodeBinary(bytes, &out);
      benchmark::DoNotOptimize(e);
    } else {
      benchmark::DoNotOptimize(out.ParseFromString(bytes));
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

template <typename M>
void JsonEncode(benchmark::State& state, const M& m, bool ours) {
  for (auto _ : state) {
    std::string s;
    if (ours) {
      s = *EncodeJson(m);
    } else {
      (void)google::protobuf::util::MessageToJsonString(m, &s);
    }
    benchmark::DoNotOptimize(s);
  }
}

template <typename M>
void JsonDecode(benchmark::State& state, const M& m, bool ours) {
  const std::string text = *EncodeJson(m);
  M out;
  for (auto _ : state) {
    if (ours) {
      auto e = DecodeJson(text, &out);
      benchmark::DoNotOptimize(e);
    } else {
      auto st = google::protobuf::util::JsonStringToMessage(text, &out);
      benchmark::DoNotOptimize(st);
    }
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

const HyperBinaryProto kSet = SetRecord();
const ChunkProducerProto kProducer = Producer();
const CodePickerProto kChain = Chain(50);

#define PAIR(fn, name, msg)                                                            \
  BENCHMARK_CAPTURE(fn, name##_ours, msg, true);                                       \
  BENCHMARK_CAPTURE(fn, name##_runtime, msg, false);

PAIR(Encode, set_record, kSet)
PAIR(Encode, producer, kProducer)
PAIR(Encode, picker_chain50, kChain)
PAIR(Decode, set_record, kSet)
PAIR(Decode, producer, kProducer)
PAIR(Decode, picker_chain50, kChain)
PAIR(JsonEncode, set_record, kSet)
PAIR(JsonEncode, producer, kProducer)
PAIR(JsonDecode, set_record, kSet)
PAIR(JsonDecode, producer, kProducer)

}  // namespace

int main(int argc, char** argv) {
  if (!mirvanta::bench::Start(argc, argv, false)) return 1;
  mirvanta::bench::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
