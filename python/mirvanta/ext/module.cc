// The module `_hv`: its definition and PyInit__hv.
#include "python/mirvanta/ext/python.h"

#include <deque>
#include <vector>

#include "internal/memory/badger/store.h"
#include "internal/memory/chunk_blocks.h"
#include "python/mirvanta/ext/give_back.h"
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

// The end of the interpreter. Its exit callbacks run while it is still
// whole, after the threads that are not daemons have ended and before it
// tears anything down: every store still open is closed then, in the order
// they were opened, each once the calls running on it have ended, so that
// no maintenance task and no database outlives the process's own exit
// code. Daemon threads run on meanwhile (the lock is let go of); their
// later calls on those stores get the closed-store error.
PyObject* CloseStoresAtExit(PyObject*, PyObject*) {
  PyThreadState* state = PyEval_SaveThread();
  badger::CloseEveryStore();
  PyEval_RestoreThread(state);
  Py_RETURN_NONE;
}

PyMethodDef close_stores_at_exit = {"close_stores_at_exit", CloseStoresAtExit, METH_NOARGS,
                                    nullptr};

// Registers CloseStoresAtExit with the interpreter's `atexit` module, once
// for the process; false with the interpreter's exception set when that
// fails.
bool RegisterCloseAtExit() {
  static bool registered = false;
  if (registered) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* callback = PyCFunction_New(&close_stores_at_exit, nullptr);
  PyObject* done =
      callback != nullptr ? PyObject_CallMethod(atexit, "register", "O", callback) : nullptr;
  Py_XDECREF(done);
  Py_XDECREF(callback);
  Py_DECREF(atexit);
  registered = done != nullptr;
  return registered;
}

}  // namespace

}  // namespace mirvanta::ext

// Creates the module object and has the stores left open closed when the
// interpreter ends; it neither waits for the initialisation nor adds
// anything to the module beyond the method table. The chunk memory that
// threads keep for their next reads goes back with the allocator's free
// pages, once large drops have stopped for a while.
PyMODINIT_FUNC PyInit__hv(void) {
  using namespace mirvanta::ext;
  mirvanta::memory::SetKeptNote(&GiveBackSoon);
  GiveBackAlso([] { (void)mirvanta::memory::GiveBackKept(); });
  module_definition.m_methods = MethodTable();
  PyObject* module = PyModule_Create2(&module_definition, kInterfaceVersion);
  if (module == nullptr) return nullptr;
  if (!RegisterCloseAtExit()) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
