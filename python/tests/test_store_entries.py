"""The store and view entries, and the memory interface entries over them:
creating and connecting stores in memory and on disk, never-opened objects,
receivers that are not live or of another kind, and misuse across threads."""
import json
import os

import pytest
import xxhash

import _hv
from conftest import run_fresh

DEAD = 10**12
EMPTY_ID = 0xEF46DB3751D8E999  # XXH64 of no bytes

CTX = _hv.hv_Background()


def opt(**fields):
    return _hv.hv_UnmarshalJSONInto(json.dumps(fields), "MemoryOpt")


def as_json(handle):
    return json.loads(_hv.hv_MarshalJSON(handle))


def octets(data):
    s = _hv.Slice_byte_CTor()
    for b in data:
        _hv.Slice_byte_append(s, b)
    return s


@pytest.fixture
def store():
    s = _hv.badger_Create(CTX, "", opt(name="m"))
    yield s
    _hv.badger_Memory_Close(s, CTX)


def test_create_in_memory_and_close(store):
    assert _hv.badger_Memory_Name(store) == "m"
    assert _hv.badger_Memory_ID(store) == xxhash.xxh64_intdigest(b"m")
    assert as_json(_hv.badger_Memory_Opt(store))["name"] == "m"
    assert _hv.badger_Memory_Opt(store) != _hv.badger_Memory_Opt(store)
    stats = _hv.badger_Memory_Stats(store, CTX)
    assert isinstance(as_json(stats), dict)
    assert _hv.badger_Memory_BadgerLayer(store) > 0
    assert _hv.badger_Memory_Compact(store, CTX) == ""
    assert _hv.badger_Memory_Close(store, CTX) == ""
    assert _hv.badger_Memory_Close(store, CTX) == "", "a second Close does nothing"
    # What needs no database still answers after Close.
    assert _hv.badger_Memory_Name(store) == "m"
    with pytest.raises(ValueError, match="^store is closed$"):
        _hv.badger_Memory_NewView(store, -1)


@pytest.mark.parametrize("call,message", [
    (lambda: _hv.badger_Create(CTX, "", -1), r"^nil opt\?: FailedPrecondition$"),
    (lambda: _hv.badger_Create(CTX, "", DEAD), r"^nil opt\?: FailedPrecondition$"),
    (lambda: _hv.badger_Connect(CTX, "", False, -1),
     r"^cannot find label: 'BOOTSTRAP': NotFound$"),
    (lambda: _hv.badger_Destroy(CTX, "/nowhere"), r"^Unimplemented$"),
    (lambda: _hv.badger_Destroy(-1, ""), r"^Unimplemented$"),
])
def test_package_function_failures(call, message):
    with pytest.raises(RuntimeError, match=message):
        call()


def test_create_and_connect_refuse_what_is_no_context():
    for ctx in (-1, 0, DEAD):
        with pytest.raises(ValueError, match="ctx"):
            _hv.badger_Create(ctx, "", opt(name="x"))
        with pytest.raises(ValueError, match="ctx"):
            _hv.badger_Connect(ctx, "", False, -1)
    for wrong in (_hv.Slice_int64_CTor(), opt(name="x")):
        with pytest.raises(TypeError, match="ctx"):
            _hv.badger_Create(wrong, "", opt(name="x"))
    with pytest.raises(TypeError, match="opt"):
        _hv.badger_Create(CTX, "", _hv.Slice_int64_CTor())
    with pytest.raises(TypeError, match="substrateOpt"):
        _hv.badger_Connect(CTX, "", False, opt(name="x"))


def test_destroy_touches_nothing(tmp_path):
    path = str(tmp_path / "db")
    _hv.badger_Memory_Close(_hv.badger_Create(CTX, path, opt(name="kept")), CTX)
    with pytest.raises(RuntimeError, match="^Unimplemented$"):
        _hv.badger_Destroy(CTX, path)
    again = _hv.badger_Connect(CTX, path, False, -1)
    assert _hv.badger_Memory_Name(again) == "kept"
    assert _hv.badger_Memory_Close(again, CTX) == ""


def test_connect_restores_the_options_in_a_second_process(tmp_path):
    path = str(tmp_path / "db")
    made = opt(name="disk", model="MODEL_1M_10BIT", seed="77")
    s = _hv.badger_Create(CTX, path, made)
    kept = as_json(_hv.badger_Memory_Opt(s))
    assert _hv.badger_Memory_Close(s, CTX) == ""
    out = run_fresh(f"""
        import json, _hv
        ctx = _hv.hv_Background()
        s = _hv.badger_Connect(ctx, {path!r}, False, -1)
        print(_hv.badger_Memory_Name(s))
        print(_hv.hv_MarshalJSON(_hv.badger_Memory_Opt(s)))
        print(_hv.badger_Memory_Close(s, ctx) == "")
    """)
    name, restored, closed = out.splitlines()
    assert name == "disk" and closed == "True"
    assert json.loads(restored) == kept
    assert kept["seed"] == "77" and kept["model"] == "MODEL_1M_10BIT"


def test_drop_all_removes_the_label(tmp_path):
    path = str(tmp_path / "db")
    s = _hv.badger_Create(CTX, path, opt(name="gone"))
    assert _hv.memory_Substrate_DropAll(s, CTX) == ""
    assert _hv.badger_Memory_Close(s, CTX) == ""
    with pytest.raises(RuntimeError, match="^cannot find label: 'BOOTSTRAP': NotFound$"):
        _hv.badger_Connect(CTX, path, False, -1)
    # the failed Connect left nothing open: the directory opens again
    s = _hv.badger_Create(CTX, path, opt(name="again"))
    assert _hv.badger_Memory_Close(s, CTX) == ""


def test_a_read_only_store_refuses_writes(tmp_path):
    path = str(tmp_path / "db")
    _hv.badger_Memory_Close(_hv.badger_Create(CTX, path, opt(name="ro")), CTX)
    s = _hv.badger_Connect(CTX, path, True, -1)
    assert _hv.badger_Memory_Name(s) == "ro"
    view = _hv.badger_Memory_NewMutableView(s, -1)
    with pytest.raises(RuntimeError):
        _hv.badger_View_Delete(view, CTX, octets(b"k"))
    _hv.badger_View_Discard(view, False)
    with pytest.raises(RuntimeError):
        _hv.badger_Memory_DropAll(s, CTX)
    assert _hv.badger_Memory_Close(s, CTX) == ""
    # nothing was dropped
    s = _hv.badger_Connect(CTX, path, False, -1)
    assert _hv.badger_Memory_Name(s) == "ro"
    _hv.badger_Memory_Close(s, CTX)


def test_never_opened_store_answers():
    s = _hv.badger_Memory_CTor()
    answers = [
        (_hv.badger_Memory_Name, ""), (_hv.memory_Memory_Name, ""),
        (_hv.badger_Memory_ID, EMPTY_ID), (_hv.memory_Memory_ID, EMPTY_ID),
        (_hv.badger_Memory_Index, -1), (_hv.memory_Substrate_Index, -1),
        (_hv.badger_Memory_BadgerLayer, -1),
    ]
    for entry, want in answers:
        assert entry(s) == want, entry.__name__
    assert as_json(_hv.badger_Memory_Opt(s)) == {}
    assert _hv.badger_Memory_SO(s) > 0
    for same in (_hv.badger_Memory_Substrate, _hv.badger_Memory_HostMemory,
                 _hv.memory_Memory_Substrate, _hv.memory_Substrate_HostMemory):
        again = same(s)
        assert again not in (s, -1)
        assert _hv.badger_Memory_ID(again) == EMPTY_ID, "the store itself, as a store"
    refused = [
        lambda: _hv.badger_Memory_Close(s, CTX),
        lambda: _hv.badger_Memory_Disconnect(s, CTX),
        lambda: _hv.badger_Memory_Compact(s, CTX),
        lambda: _hv.badger_Memory_DropAll(s, CTX),
        lambda: _hv.badger_Memory_Stats(s, CTX),
        lambda: _hv.badger_Memory_NewView(s, -1),
        lambda: _hv.badger_Memory_NewMutableView(s, -1),
        lambda: _hv.badger_Memory_Get(s, CTX, -1, -1),
        lambda: _hv.badger_Memory_Set(s, CTX, -1, -1),
        lambda: _hv.memory_Memory_Close(s, CTX),
        lambda: _hv.memory_Substrate_NewView(s, -1),
    ]
    for call in refused:
        with pytest.raises((RuntimeError, ValueError)):
            call()


def test_never_opened_view_answers():
    v = _hv.badger_View_CTor()
    assert _hv.badger_View_Host(v) == -1 and _hv.memory_SubstrateView_Host(v) == -1
    assert _hv.badger_View_Session(v) == -1
    assert _hv.badger_View_Discard(v, False) is None
    key = octets(b"k")
    refused = [
        lambda: _hv.badger_View_KeyExists(v, CTX, key),
        lambda: _hv.badger_View_Get(v, CTX, key),
        lambda: _hv.badger_View_Delete(v, CTX, key),
        lambda: _hv.badger_View_Commit(v, 0),
        lambda: _hv.memory_SubstrateMutableView_KeyExists(v, CTX, key),
    ]
    for call in refused:
        with pytest.raises(ValueError, match="never opened"):
            call()


def test_view_reads_writes_and_commit(store):
    view = _hv.badger_Memory_NewMutableView(store, -1)
    key = octets(b"k")
    for k in (key, -1, DEAD, octets(b"")):
        assert _hv.badger_View_KeyExists(view, CTX, k) is False
    cell = _hv.badger_View_Get(view, CTX, key)
    assert cell > 0, "a missing key gives an empty cell"
    assert _hv.badger_View_Delete(view, CTX, key) == ""
    assert _hv.badger_View_Commit(view, 12345) == ""
    _hv.badger_View_Discard(view, False)
    # A discarded view is misuse, not a missing key: its reads raise.
    for read in (_hv.badger_View_Get, _hv.badger_View_KeyExists,
                 _hv.memory_SubstrateMutableView_KeyExists):
        with pytest.raises(ValueError, match="^view has ended$"):
            read(view, CTX, key)


def test_scans_need_a_selector_and_a_consumer(store):
    view = _hv.badger_Memory_NewView(store, -1)
    for scan in (_hv.badger_View_Scan, _hv.memory_SubstrateView_Scan,
                 _hv.memory_SubstrateMutableView_Scan):
        with pytest.raises(ValueError, match="rcs"):
            scan(view, CTX, -1, -1, -1)
        with pytest.raises(TypeError, match="rcs"):
            scan(view, CTX, _hv.Slice_int64_CTor(), -1, -1)
    _hv.badger_View_Discard(view, False)


def test_set_needs_a_cell(store):
    view = _hv.badger_Memory_NewMutableView(store, -1)
    with pytest.raises(ValueError, match="c: handle -1 names nothing"):
        _hv.badger_View_Set(view, CTX, -1, True)
    with pytest.raises(TypeError, match="c: "):
        _hv.memory_SubstrateMutableView_Set(view, CTX, _hv.Slice_int64_CTor(), True)
    _hv.badger_View_Discard(view, False)


def test_get_and_set_need_a_picker_and_a_producer(store):
    with pytest.raises(RuntimeError, match="^nil picker: FailedPrecondition$"):
        _hv.badger_Memory_Get(store, CTX, -1, -1)
    with pytest.raises(RuntimeError, match="^nil producer: FailedPrecondition$"):
        _hv.memory_Memory_Set(store, CTX, -1, -1)
    with pytest.raises(TypeError, match="picker"):
        _hv.memory_Memory_Get(store, CTX, _hv.Slice_int64_CTor(), -1)


def test_one_store_serves_every_interface(store):
    assert _hv.memory_Memory_Name(store) == "m"
    index = _hv.memory_Substrate_Index(store)
    assert index > 0 and _hv.badger_Memory_Index(store) not in (index, -1)
    sub = _hv.memory_Memory_Substrate(store)
    assert sub != store and _hv.badger_Memory_Name(sub) == "m"
    so = [_hv.memory_Substrate_SO(store) for _ in range(2)]
    assert so[0] != so[1]
    assert _hv.memory_AssociativeIndex_Impress(index, CTX, 3, 1, 1 << 60, "x") == ""
    assert _hv.memory_AssociativeIndex_IndexEntryPrototype(index) > 0
    assert isinstance(as_json(_hv.memory_AssociativeIndex_IndexOpt(index)), dict)
    # A read-only view passes the mutable interface's test; the store
    # refuses its writes.
    view = _hv.memory_Substrate_NewView(store, -1)
    assert _hv.badger_Memory_Name(_hv.memory_SubstrateMutableView_Host(view)) == "m"
    with pytest.raises(RuntimeError):
        _hv.memory_SubstrateMutableView_Delete(view, CTX, octets(b"k"))
    assert _hv.memory_SubstrateView_Discard(view, True) is None


def test_the_index_options_are_the_ones_the_index_keeps(store):
    index = _hv.badger_Memory_Index(store)
    a = _hv.memory_AssociativeIndex_IndexOpt(index)
    b = _hv.memory_AssociativeIndex_IndexOpt(index)
    assert a != b
    _hv.hv_UnmarshalJSON('{"hint": "session", "noiseMultiplierOverNominal": 9}', a)
    assert as_json(b)["noiseMultiplierOverNominal"] == 9
    # a prototype result is a copy
    p = _hv.memory_AssociativeIndex_IndexEntryPrototype(index)
    assert p != _hv.memory_AssociativeIndex_IndexEntryPrototype(index)


def test_views_made_without_a_session_have_none(store):
    for make in (_hv.badger_Memory_NewView, _hv.memory_Substrate_NewMutableView):
        view = make(store, -1)
        assert _hv.badger_View_Session(view) == -1
        assert _hv.memory_SubstrateView_Session(view) == -1
        _hv.badger_View_Discard(view, False)
    with pytest.raises(TypeError, match="session"):
        _hv.badger_Memory_NewView(store, opt(name="not a session"))


def test_closed_stores_refuse_reads_of_their_views(store):
    view = _hv.badger_Memory_NewView(store, -1)
    assert _hv.badger_Memory_Disconnect(store, CTX) == ""
    key = octets(b"k")
    for read in (_hv.badger_View_KeyExists, _hv.memory_SubstrateView_KeyExists,
                 _hv.badger_View_Get):
        with pytest.raises(ValueError, match="^store is closed$"):
            read(view, CTX, key)
    assert _hv.badger_View_Host(view) > 0
    assert _hv.badger_View_Discard(view, False) is None


# Receivers over the whole range, driven by the method table.

_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "method_table.txt")
_RANGES = [(482, 530), (664, 694)]

_TEXT = {"Impress", "Debug", "Close", "Commit", "Delete", "Scan", "Consume", "Compact",
         "Disconnect", "DropAll", "Reset", "Name", "Destroy"}
_BOOL = {"Continuous", "InRange", "KeyExists", "ValueNeeded", "Selected"}
_NUMBER = {"ID", "Hint"}


def _zero(name):
    """What an entry gives for a receiver that is not live."""
    op = name.rsplit("_", 1)[1]
    if op == "Set":
        return -1 if "_Memory_" in name else ""
    if op in _TEXT:
        return ""
    if op in _BOOL:
        return False
    if op in _NUMBER:
        return 0
    if op == "Discard":
        return None
    return -1


def _receiver_entries():
    with open(_LIST) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            slot, name, _, args = line.rstrip("\n").split("\t")
            if not any(lo <= int(slot) <= hi for lo, hi in _RANGES):
                continue
            params = [a.split(":", 1) for a in args.split(",")] if args else []
            if params and params[0][0] == "_handle":
                yield name, params


def _call(name, params, receiver):
    fill = {"int64_t": -1, "uint64_t": 0, "uint32_t": 0, "uint8_t": 0, "char *": "",
            "bool": False}
    args = [receiver] + [fill[t] for _, t in params[1:]]
    return getattr(_hv, name)(*args)


def test_the_list_covers_the_receiver_entries():
    names = [n for n, _ in _receiver_entries()]
    assert len(names) == 49 + 26  # 49 interface entries, 26 store and view methods


@pytest.mark.parametrize("name,params", list(_receiver_entries()))
def test_receivers_that_are_not_live_give_the_zero_result(name, params):
    for dead in (0, -1, DEAD):
        assert _call(name, params, dead) == _zero(name)


def _wrong_receivers(name):
    """Live handles that the entry must refuse as its receiver."""
    wrong = [_hv.Slice_int64_CTor(), opt(name="w")]
    if name.startswith("badger_Memory_") or name.startswith("memory_Memory_") \
            or name.startswith("memory_Substrate_"):
        wrong.append(_hv.badger_View_CTor())
    if name.startswith("badger_View_") or "View_" in name:
        wrong.append(_hv.badger_Memory_CTor())
    return wrong


@pytest.mark.parametrize("name,params", list(_receiver_entries()))
def test_receivers_of_another_kind_are_refused(name, params):
    for wrong in _wrong_receivers(name):
        with pytest.raises(TypeError, match="_handle"):
            _call(name, params, wrong)
