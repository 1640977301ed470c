"""Absent byte sequences: a byte field that holds no sequence (of a cell, a
setting, an element of a sequence of byte sequences), passed where a byte
sequence is taken, is the absent sequence, exactly as -1 is; a field that
holds a present empty sequence stays present.

Each source below gives a byte-sequence handle; every entry that tells an
absent sequence from an empty one is asked about it: the selectors, the
take-over setters of cells, settings and elements, and a count over a store.
"""
import pytest

import _hv
from hvhelp import octets
from test_memory_keys import read_bytes, saved_settings

CTX = _hv.hv_Background()

needs_store = pytest.mark.skipif(not hasattr(_hv, "badger_Create"),
                                 reason="the store's entries are not in the module")


@pytest.fixture(scope="module")
def store():
    s = _hv.badger_Create(CTX, "", _hv.hv_UnmarshalJSONInto('{"name": "m"}', "MemoryOpt"))
    yield s
    _hv.memory_Memory_Close(s, CTX)


def missing_cell(store):
    """The empty cell a view's Get gives for a key the store does not hold."""
    view = _hv.badger_Memory_NewView(store, -1)
    try:
        cell = _hv.badger_View_Get(view, CTX, octets(b"no such key"))
    finally:
        _hv.badger_View_Discard(view, False)
    assert _hv.memory_IsEmptyCell(cell)
    return cell


def field_given(value):
    c = _hv.memory_Cell_CTor()
    _hv.memory_Cell_Key_Set(c, octets(b"was set"))
    _hv.memory_Cell_Key_Set(c, value)
    return _hv.memory_Cell_Key_Get(c)


def setting_given(value):
    _hv.memory_set_semantic_edge_key_prefix(value)
    return _hv.memory_semantic_edge_key_prefix()


def element_given(value):
    outer = _hv.Slice_Slice_byte_CTor()
    _hv.Slice_Slice_byte_append(outer, value)
    return _hv.Slice_Slice_byte_elem(outer, 0)


def element_never_written(_):
    outer = _hv.Slice_Slice_byte_CTor()
    _hv.Slice_Slice_byte_append(outer, octets(b"a"))  # room for more behind it
    return _hv.Slice_Slice_byte_elem(_hv.Slice_Slice_byte_subslice(outer, 0, 3), 2)


def never_set(get):
    return lambda _: get(_hv.memory_Cell_CTor())


# (what the handle is, how it is made from the store, its bytes or None for
# an absent sequence)
SOURCES = [
    ("no handle", lambda s: -1, None),
    ("a fresh cell's key", never_set(_hv.memory_Cell_Key_Get), None),
    ("a fresh cell's value", never_set(_hv.memory_Cell_Value_Get), None),
    ("the key of a missing key's cell", lambda s: _hv.memory_Cell_Key_Get(missing_cell(s)), None),
    ("the value of a missing key's cell",
     lambda s: _hv.memory_Cell_Value_Get(missing_cell(s)), None),
    ("a field given no handle", lambda s: field_given(-1), None),
    ("a field given a field never set",
     lambda s: field_given(_hv.memory_Cell_Value_Get(_hv.memory_Cell_CTor())), None),
    ("a setting given no handle", lambda s: setting_given(-1), None),
    ("a setting given a field never set",
     lambda s: setting_given(_hv.memory_Cell_Key_Get(_hv.memory_Cell_CTor())), None),
    ("an element given no handle", lambda s: element_given(-1), None),
    ("an element given a field never set",
     lambda s: element_given(_hv.memory_Cell_Key_Get(_hv.memory_Cell_CTor())), None),
    ("an element never written", element_never_written, None),
    ("a new empty sequence", lambda s: _hv.Slice_byte_CTor(), b""),
    ("a field given an empty sequence", lambda s: field_given(_hv.Slice_byte_CTor()), b""),
    ("a setting given an empty sequence", lambda s: setting_given(octets(b"")), b""),
    ("an element given an empty sequence", lambda s: element_given(_hv.Slice_byte_CTor()), b""),
    ("a field given bytes", lambda s: field_given(octets(b"im")), b"im"),
    ("a setting as it is at load", lambda s: _hv.memory_item_memory_key_prefix(), b"im"),
]


def is_absent_selector(handle):
    """memory_Prefix and memory_SingleCell agree on absence; gives theirs."""
    prefix, single = _hv.memory_Prefix(handle), _hv.memory_SingleCell(handle)
    assert (prefix == -1) == (single == -1)
    return prefix == -1


@needs_store
@pytest.mark.parametrize("name,make,want", SOURCES, ids=[s[0] for s in SOURCES])
def test_absent_byte_sequences_select_nothing_and_stay_absent_when_taken_over(
        store, name, make, want):
    absent = want is None
    with saved_settings():
        seq = make(store)
        # The sequence entries read an absent sequence as empty.
        if seq != -1:
            assert read_bytes(seq) == (b"" if absent else want)
        # The selectors give no selector for it, and one for any present
        # sequence, the empty one included.
        assert is_absent_selector(seq) == absent

        # A take-over setter leaves its field absent; the aliasing handle of
        # that field is then absent in turn.
        for set_, get in ((_hv.memory_Cell_Key_Set, _hv.memory_Cell_Key_Get),
                          (_hv.memory_Cell_Value_Set, _hv.memory_Cell_Value_Get)):
            cell = _hv.memory_Cell_CTor()
            set_(cell, seq)
            assert _hv.memory_IsEmptyCell(cell) == absent
            assert is_absent_selector(get(cell)) == absent
        _hv.memory_set_semantic_update_key_prefix(seq)
        assert is_absent_selector(_hv.memory_semantic_update_key_prefix()) == absent
        outer = _hv.Slice_Slice_byte_CTor()
        _hv.Slice_Slice_byte_append(outer, octets(b"x"))
        _hv.Slice_Slice_byte_set(outer, 0, seq)
        assert is_absent_selector(_hv.Slice_Slice_byte_elem(outer, 0)) == absent

        # Over a store: the empty prefix selects every key (the options label
        # included) and the empty key none; an absent one gives no selector
        # to count with at all.
        if want == b"":
            view = _hv.badger_Memory_NewView(store, -1)
            try:
                assert _hv.memory_CountLatest(CTX, view, _hv.memory_Prefix(seq)) >= 1
                assert _hv.memory_CountLatest(CTX, view, _hv.memory_SingleCell(seq)) == 0
            finally:
                _hv.badger_View_Discard(view, False)


def test_appending_to_an_absent_field_makes_it_present():
    cell = _hv.memory_Cell_CTor()
    key = _hv.memory_Cell_Key_Get(cell)
    assert _hv.memory_Prefix(key) == -1
    _hv.Slice_byte_append(key, ord("k"))
    assert not _hv.memory_IsEmptyCell(cell)
    assert _hv.memory_Prefix(key) != -1
    with saved_settings():
        _hv.memory_set_semantic_edge_key_prefix(-1)
        edge = _hv.memory_semantic_edge_key_prefix()
        assert _hv.memory_Prefix(edge) == -1
        _hv.Slice_byte_append(edge, ord("s"))
        assert read_bytes(_hv.memory_semantic_edge_key_prefix()) == b"s"
        assert _hv.memory_Prefix(edge) != -1
