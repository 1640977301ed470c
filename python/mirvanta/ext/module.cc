// The module `_hv`: its definition and PyInit__hv.
#include "python/mirvanta/ext/python.h"

#include <deque>
#include <vector>

#include "python/mirvanta/ext/method_table.h"

namespace mirvanta::ext {

namespace {

// The interface version the module is built for (the same in 3.9 and 3.11).
constexpr int kInterfaceVersion = 1013;

// The records of every part in table order, and the table that points into
// them. Built once; both live until the process ends.
PyMethodDef* MethodTable() {
  static PyMethodDef* table = [] {
    auto* records = new std::deque<Record>();
    for (auto part : {HandleEntries, BuiltinSequenceEntries, HyperSequenceEntries,
                      DefaultDomainEntries, VectorInterfaceEntries, CompositeRecordEntries,
                      DomainEntries, SetRecordEntries, LearnerEntries, ProtoContextEntries,
                      SparseOperationEntries, VectorEntries, UniformSetMethodEntries, PackageFunctionEntries,
                      MemorySequenceEntries, SettingEntries,
                      MemoryInterfaceEntries,
                      KeyRecordEntries,
                      MemoryFunctionAndPickerEntries,
                      EngineSequenceEntries,
                      StoreEntries}) {
      for (auto& record : part()) records->push_back(std::move(record));
    }
    auto* methods = new std::vector<PyMethodDef>();
    methods->reserve(records->size() + 1);
    for (const Record& r : *records) {
      methods->push_back(PyMethodDef{r.name.c_str(), r.function, r.flags, r.doc.c_str()});
    }
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return methods->data();
  }();
  return table;
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_hv",    // name
    nullptr,  // no doc string
    -1,       // all state is process-wide
    nullptr,  // methods, set by PyInit__hv
    nullptr,  // slots
    nullptr,  // traverse
    nullptr,  // clear
    nullptr,  // free
};

}  // namespace

}  // namespace mirvanta::ext

// Creates the module object only: it neither waits for the initialisation
// nor adds anything beyond the method table.
PyMODINIT_FUNC PyInit__hv(void) {
  using namespace mirvanta::ext;
  module_definition.m_methods = MethodTable();
  return PyModule_Create2(&module_definition, kInterfaceVersion);
}
