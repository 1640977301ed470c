// The parts of the method table, each in slot order; the module joins them
// in the order of the table.
#ifndef MIRVANTA_EXT_METHOD_TABLE_H_
#define MIRVANTA_EXT_METHOD_TABLE_H_

#include <vector>

#include "python/mirvanta/ext/entry.h"

namespace mirvanta::ext {

// Slots 0-3: ModuleInit, DecRef, IncRef, NumHandles.
std::vector<Record> HandleEntries();

// Slots 4-105: the sequences of numbers, truth values, texts and errors.
std::vector<Record> BuiltinSequenceEntries();

// Slots 106-141: the sequences of the hypervector surface's element types.
std::vector<Record> HyperSequenceEntries();

// Slots 142-143: hv_d0 and hv_set_d0.
std::vector<Record> DefaultDomainEntries();

// Slots 144-220: the vector interfaces and the SparseSegmented, Set and Knot
// records.
std::vector<Record> VectorInterfaceEntries();

// Slots 376-431: the package functions of the hypervector algebra.
std::vector<Record> PackageFunctionEntries();

// Slots 221-248: EAV, Necklace, Replacement and Sequence records.
std::vector<Record> CompositeRecordEntries();

// Slots 249-289: the Domain factory and algebra.
std::vector<Record> DomainEntries();

// Slots 290-318: weighted sets, Periodic, Substitution and Association.
std::vector<Record> SetRecordEntries();

// Slots 319-335: Learner.
std::vector<Record> LearnerEntries();

// Slots 336-339: the ProtoLoaderContext and ProtoUnloaderContext records.
std::vector<Record> ProtoContextEntries();

// Slots 340-350: SparseOperation.
std::vector<Record> SparseOperationEntries();

// Slots 351-361: Vector.
std::vector<Record> VectorEntries();

// Slots 362-375: the sequence operations and the methods of uniform sets.
std::vector<Record> UniformSetMethodEntries();

// Slots 432-455: the sequences of chunks, chunk references, picker messages
// and pickers.
std::vector<Record> MemorySequenceEntries();

// Slots 482-530: the memory's interfaces.
std::vector<Record> MemoryInterfaceEntries();

// Slots 634-663: the sequences of key-value records, level and table
// summaries, byte sequences and values of any kind.
std::vector<Record> EngineSequenceEntries();

// Slots 664-694: the store and its views.
std::vector<Record> StoreEntries();

// Slots 456-481: the getters and setters of the memory's settings.
std::vector<Record> SettingEntries();

// Slots 531-564: the IndexEntryPrototype, Key and Cell records.
std::vector<Record> KeyRecordEntries();

// The key, prefix, selector, read, index, label and conversion functions
// among slots 565-633 (the picker and producer functions stand between
// them).
std::vector<Record> MemoryFunctionEntries();

// Slots 565-633: the memory functions above with the picker and producer
// constructors in their slots between them.
std::vector<Record> MemoryFunctionAndPickerEntries();

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_METHOD_TABLE_H_
