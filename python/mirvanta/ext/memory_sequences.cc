/*
 * Builds two separate stretches of the method table, one record family per element type. Each
 * function collects its families into one vector in the order of the add calls, and that order
 * fixes the slots, since MethodTable copies the records as they come.
 */
#include "python/mirvanta/ext/python.h"

#include "python/mirvanta/ext/memory_sequences.h"

#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

std::vector<Record> MemorySequenceEntries() {
  std::vector<Record> all;
  auto add = [&all](std::vector<Record> family) { AppendRecords(all, std::move(family)); };
  add(SequenceFamily<ChunkRef>("Ptr_api_Chunk"));
  add(SequenceFamily<ChunkReferenceRef>("Ptr_api_ChunkReference"));
  add(SequenceFamily<CodePickerProtoRef>("Ptr_api_CodePickerProto"));
  add(SequenceFamily<CodePickerRef>("memory_CodePicker"));
  return all;
}

std::vector<Record> EngineSequenceEntries() {
  std::vector<Record> all;
  auto add = [&all](std::vector<Record> family) { AppendRecords(all, std::move(family)); };
  // Five families share slots 634-663, so they average six records each; reordering them would
  // move entries to other slots.
  add(SequenceFamily<KVRecordRef>("Ptr_pb_KV"));
  add(SequenceFamily<ByteSequence>("Slice_byte"));
  add(SequenceFamily<LevelInfo>("s1_badger_LevelInfo"));
  add(SequenceFamily<TableInfo>("s1_badger_TableInfo"));
  add(SequenceFamily<AnyValue>("interface_"));
  return all;
}

}  // namespace mirvanta::ext
