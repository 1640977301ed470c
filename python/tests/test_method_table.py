"""The whole method table of _hv, slot by slot, against method_table.txt.

The table is read from the module's own records (through the first
function object), so order, flags and doc strings are what the interpreter
was given, not what a dictionary happens to show.
"""
import ctypes
import os

import _hv

_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "method_table.txt")


class _MethodDef(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("meth", ctypes.c_void_p),
                ("flags", ctypes.c_int), ("doc", ctypes.c_char_p)]


class _CFunction(ctypes.Structure):
    # The head of a built-in function object: reference count, type, then
    # the pointer to its method record.
    _fields_ = [("refcnt", ctypes.c_ssize_t), ("type", ctypes.c_void_p),
                ("ml", ctypes.POINTER(_MethodDef))]


def doc_of(name, args):
    """The doc string by the module's rule: the call form, two line feeds,
    one "type: name: C type" line per argument."""
    lines = [f"type: {n}: {t}" for n, t in args]
    return f"{name}({', '.join(n for n, _ in args)})\n\n" + "\n".join(lines)


def expected_table():
    rows = []
    with open(_LIST) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            slot, name, flags, args = line.split("\t")
            pairs = [tuple(a.split(":", 1)) for a in args.split(",")] if args else []
            rows.append((int(slot), name, int(flags), doc_of(name, pairs)))
    return rows


def actual_table():
    records = _CFunction.from_address(id(_hv.ModuleInit)).ml
    rows = []
    i = 0
    while records[i].name is not None:
        r = records[i]
        rows.append((r.name.decode(), r.flags, r.doc.decode()))
        i += 1
    assert records[i].meth is None and records[i].doc is None and records[i].flags == 0
    return rows


def test_list_is_in_slot_order():
    slots = [row[0] for row in expected_table()]
    assert slots == sorted(set(slots)), "slots listed twice or out of order"


def test_table_matches_the_list_slot_by_slot():
    expected = expected_table()
    actual = actual_table()
    for (slot, name, flags, doc), got in zip(expected, actual):
        assert got == (name, flags, doc), f"slot {slot}"
    assert len(actual) == len(expected)


def test_every_record_is_a_module_function_in_table_order():
    names = [row[0] for row in actual_table()]
    functions = [k for k, v in vars(_hv).items() if callable(v)]
    assert functions == names
    assert _hv.__doc__ is None
