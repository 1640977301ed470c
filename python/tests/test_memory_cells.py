"""Cells from Python: the zero cell, the aliasing key and value getters, the
take-over setters, the number fields, and cells shared by threads."""
import pytest

import _hv
from hvhelp import octets
from test_memory_keys import race, read_bytes

FIELDS = [("Key", "memory_Cell_Key_Get", "memory_Cell_Key_Set"),
          ("Value", "memory_Cell_Value_Get", "memory_Cell_Value_Set")]


def test_a_fresh_cell_is_empty_and_reading_its_fields_keeps_it_so():
    c = _hv.memory_Cell_CTor()
    assert _hv.memory_IsEmptyCell(c)
    assert read_bytes(_hv.memory_Cell_Key_Get(c)) == b""
    assert read_bytes(_hv.memory_Cell_Value_Get(c)) == b""
    assert _hv.memory_IsEmptyCell(c)
    assert (_hv.memory_Cell_Version_Get(c), _hv.memory_Cell_Expiration_Get(c),
            _hv.memory_Cell_Meta_Get(c)) == (0, 0, 0)


@pytest.mark.parametrize("name,get,set_", FIELDS)
def test_field_handles_alias_the_cell(name, get, set_):
    c = _hv.memory_Cell_CTor()
    first = getattr(_hv, get)(c)
    _hv.Slice_byte_append(first, 7)  # an append through one handle ...
    assert read_bytes(getattr(_hv, get)(c)) == b"\x07"  # ... is seen by a second getter
    assert not _hv.memory_IsEmptyCell(c)
    # A later take-over is seen through the old handle, and element writes
    # through the old handle then reach the new storage.
    other = octets(b"abc")
    getattr(_hv, set_)(c, other)
    assert read_bytes(first) == b"abc"
    _hv.Slice_byte_set(first, 0, ord("x"))
    assert read_bytes(other) == b"xbc"
    # The handle keeps its cell alive.
    _hv.IncRef(c)
    _hv.DecRef(c)
    assert read_bytes(first) == b"xbc"


@pytest.mark.parametrize("name,get,set_", FIELDS)
def test_setters_take_over_storage_and_length(name, get, set_):
    c = _hv.memory_Cell_CTor()
    seq = octets(b"ab")
    getattr(_hv, set_)(c, seq)
    _hv.Slice_byte_set(seq, 0, ord("z"))
    _hv.Slice_byte_append(seq, ord("c"))
    assert read_bytes(getattr(_hv, get)(c)) == b"zb"
    # A present empty sequence makes the field present; none makes it absent.
    getattr(_hv, set_)(c, _hv.Slice_byte_CTor())
    assert not _hv.memory_IsEmptyCell(c)
    getattr(_hv, set_)(c, -1)
    assert _hv.memory_IsEmptyCell(c)


def test_number_fields():
    c = _hv.memory_Cell_CTor()
    _hv.memory_Cell_Version_Set(c, 2**64 - 1)
    _hv.memory_Cell_Expiration_Set(c, 12345)
    _hv.memory_Cell_Meta_Set(c, 255)
    assert (_hv.memory_Cell_Version_Get(c), _hv.memory_Cell_Expiration_Get(c),
            _hv.memory_Cell_Meta_Get(c)) == (2**64 - 1, 12345, 255)
    with pytest.raises(ValueError, match="^Out of range$"):
        _hv.memory_Cell_Meta_Set(c, 256)
    assert _hv.memory_Cell_Meta_Get(c) == 255


def test_field_accessors_refuse_what_is_not_a_cell():
    for call in (lambda: _hv.memory_Cell_Key_Get(-1),
                 lambda: _hv.memory_Cell_Value_Set(-1, octets(b"a")),
                 lambda: _hv.memory_Cell_Meta_Get(-1),
                 lambda: _hv.memory_IsEmptyCell(-1)):
        with pytest.raises(ValueError, match="names nothing"):
            call()
    with pytest.raises(TypeError, match="not a Cell"):
        _hv.memory_Cell_Version_Get(_hv.memory_Key_CTor())
    with pytest.raises(TypeError):
        _hv.memory_Cell_Key_Set(_hv.memory_Cell_CTor(), _hv.memory_Cell_CTor())


def test_fields_replaced_and_appended_while_other_threads_read_them():
    # Writers (take-over, append through the aliasing handle) hold the
    # interpreter lock; the readers here release it and read the field
    # through the aliasing handle. Every read sees one whole value.
    c = _hv.memory_Cell_CTor()
    _hv.memory_Cell_Key_Set(c, octets(b""))  # present from the start: every selector is live
    key = _hv.memory_Cell_Key_Get(c)

    def write(stop):
        i = 0
        while not stop.is_set():
            if i % 50 == 0:
                _hv.memory_Cell_Key_Set(c, octets(b"k" * (i % 7)))
            else:
                _hv.Slice_byte_append(key, ord("k"))
            i += 1

    def read():
        for _ in range(3000):
            try:
                raw = read_bytes(key)
            except IndexError:  # replaced by a shorter one between len and elem
                continue
            assert set(raw) <= {ord("k")}
            sel = _hv.memory_SingleCell(key)
            assert sel != -1
            _hv.DecRef(sel)
            _hv.hv_Hash64FromBytes(key)
            _hv.memory_IsEmptyCell(c)

    assert race(write, read) == []


needs_store = pytest.mark.skipif(not hasattr(_hv, "badger_Create"),
                                 reason="the store's entries are not in the module")
CTX = _hv.hv_Background()


@pytest.fixture
def store():
    s = _hv.badger_Create(CTX, "", _hv.hv_UnmarshalJSONInto('{"name": "m"}', "MemoryOpt"))
    yield s
    _hv.memory_Memory_Close(s, CTX)


def stored_value(store, key):
    view = _hv.memory_Substrate_NewView(store, -1)
    try:
        return read_bytes(_hv.memory_Cell_Value_Get(_hv.memory_SubstrateView_Get(view, CTX, key)))
    finally:
        _hv.memory_SubstrateView_Discard(view, False)


@needs_store
def test_a_view_write_keeps_the_bytes_of_the_call(store):
    c = _hv.memory_Cell_CTor()
    _hv.memory_Cell_Key_Set(c, octets(b"key"))
    value = octets(b"old")
    _hv.memory_Cell_Value_Set(c, value)
    view = _hv.memory_Substrate_NewMutableView(store, -1)
    try:
        assert _hv.memory_SubstrateMutableView_Set(view, CTX, c, True) == ""
        _hv.Slice_byte_set(value, 0, ord("n"))  # changes the cell, not the write
        _hv.Slice_byte_append(_hv.memory_Cell_Value_Get(c), ord("!"))
        assert _hv.memory_SubstrateMutableView_Commit(view, 0) == ""
    finally:
        _hv.memory_SubstrateMutableView_Discard(view, False)
    assert read_bytes(_hv.memory_Cell_Value_Get(c)) == b"nld!"
    assert stored_value(store, octets(b"key")) == b"old"


@needs_store
def test_threads_write_one_cell_through_their_views_while_it_changes(store):
    # The cell's value is replaced and appended to on one thread while others
    # copy it into their own views and commit: every committed value is one
    # the cell held whole.
    c = _hv.memory_Cell_CTor()
    _hv.memory_Cell_Key_Set(c, octets(b"shared"))
    value = _hv.memory_Cell_Value_Get(c)

    def write(stop):
        i = 0
        while not stop.is_set():
            if i % 20 == 0:
                _hv.memory_Cell_Value_Set(c, octets(b"v"))
            else:
                _hv.Slice_byte_append(value, ord("v"))
            i += 1

    def read():
        for _ in range(200):
            view = _hv.memory_Substrate_NewMutableView(store, -1)
            try:
                assert _hv.memory_SubstrateMutableView_Set(view, CTX, c, False) == ""
                try:
                    _hv.memory_SubstrateMutableView_Commit(view, 0)
                except RuntimeError:  # a conflict with another thread's commit
                    pass
            finally:
                _hv.memory_SubstrateMutableView_Discard(view, False)
                _hv.DecRef(view)

    assert race(write, read) == []
    assert set(stored_value(store, octets(b"shared"))) == {ord("v")}
