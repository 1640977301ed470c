/*
 * Builds a single list of records for the builtin element types by running SequenceFamily once per
 * word and passing each result to AppendRecords. The element type selects the Elem traits, and the
 * text gives the family its word.
 */
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/builtin_sequences.h"

#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

namespace {

// The second words of one element type: their entries are their own.
struct ByteWord;
struct RuneWord;

}  // namespace

std::vector<Record> BuiltinSequenceEntries() {
  std::vector<Record> all;
  auto add = [&all](std::vector<Record> family) { AppendRecords(all, std::move(family)); };
  add(SequenceFamily<bool>("bool"));
  // uint8_t appears twice, here and at the end as uint8. The tag makes this a separate
  // instantiation, though both use Elem<uint8_t> and its label Slice_uint8.
  add(SequenceFamily<uint8_t, ByteWord>("byte"));
  add(SequenceFamily<ErrorElement>("error"));
  add(SequenceFamily<float>("float32"));
  add(SequenceFamily<double>("float64"));
  add(SequenceFamily<NativeInt>("int"));
  add(SequenceFamily<int16_t>("int16"));
  add(SequenceFamily<int32_t>("int32"));
  add(SequenceFamily<int64_t>("int64"));
  add(SequenceFamily<int8_t>("int8"));
  add(SequenceFamily<int32_t, RuneWord>("rune"));
  add(SequenceFamily<std::string>("string"));
  add(SequenceFamily<NativeUint>("uint"));
  add(SequenceFamily<uint16_t>("uint16"));
  add(SequenceFamily<uint32_t>("uint32"));
  add(SequenceFamily<uint64_t>("uint64"));
  add(SequenceFamily<uint8_t>("uint8"));
  return all;
}

}  // namespace mirvanta::ext
