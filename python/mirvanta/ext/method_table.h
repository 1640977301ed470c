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

}  // namespace mirvanta::ext

#endif  // MIRVANTA_EXT_METHOD_TABLE_H_
