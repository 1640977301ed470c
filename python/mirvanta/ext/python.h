// The interpreter's C interface, as every file of the module includes it:
// first, before any standard header, and with sizes of texts as Py_ssize_t.
#ifndef MIRVANTA_EXT_PYTHON_H_
#define MIRVANTA_EXT_PYTHON_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#endif  // MIRVANTA_EXT_PYTHON_H_
