"""The handle table through its entries: numbering, counts and the trace."""
import pytest

import _hv


def test_fresh_process_numbers_handles_from_one(fresh):
    out = fresh("""
        import _hv
        print(_hv.NumHandles())
        a = _hv.Slice_int64_CTor()
        b = _hv.Slice_int64_CTor()
        print(a, b, _hv.NumHandles())
        _hv.DecRef(b)
        print(_hv.Slice_int64_CTor(), _hv.NumHandles())
    """)
    assert out.split("\n")[:3] == ["0", "1 2 2", "3 2"]


def test_every_subslice_is_a_new_registration():
    seq = _hv.Slice_string_CTor()
    _hv.Slice_string_append(seq, "x")
    before = _hv.NumHandles()
    a = _hv.Slice_string_subslice(seq, 0, 1)
    b = _hv.Slice_string_subslice(seq, 0, 1)
    assert a != b and seq not in (a, b)
    assert _hv.NumHandles() == before + 2
    for h in (a, b, seq):
        _hv.DecRef(h)
    assert _hv.NumHandles() == before - 1


def test_counts():
    before = _hv.NumHandles()
    h = _hv.Slice_int64_CTor()
    assert _hv.NumHandles() == before + 1
    _hv.IncRef(h)
    assert _hv.NumHandles() == before + 1
    _hv.DecRef(h)
    assert _hv.NumHandles() == before

    h = _hv.Slice_int64_CTor()
    _hv.Slice_int64_append(h, 5)
    _hv.IncRef(h)
    _hv.IncRef(h)
    _hv.DecRef(h)
    assert _hv.Slice_int64_len(h) == 1, "count 1: still live"
    _hv.DecRef(h)
    assert _hv.Slice_int64_len(h) == 0, "dropped: the converter finds no object"
    assert _hv.NumHandles() == before


def test_make_use_decref_leaks_nothing():
    before = _hv.NumHandles()
    for _ in range(100):
        h = _hv.Slice_float64_CTor()
        _hv.Slice_float64_append(h, 1.5)
        _hv.DecRef(h)  # count 0: dropped rather than refused
    assert _hv.NumHandles() == before


@pytest.mark.parametrize("call,handle", [
    (_hv.IncRef, -1), (_hv.IncRef, 0), (_hv.DecRef, 0), (_hv.DecRef, -5),
    (_hv.DecRef, 1 << 60), (_hv.IncRef, 1 << 60),
])
def test_numbers_that_name_no_object_change_nothing(call, handle):
    before = _hv.NumHandles()
    assert call(handle) is None
    assert _hv.NumHandles() == before


def test_module_init_returns_none():
    assert _hv.ModuleInit() is None
    assert _hv.ModuleInit.__doc__ == "ModuleInit()\n\n"


def test_trace_lines_on_standard_output(fresh):
    code = """
        import _hv
        h = _hv.Slice_int64_CTor()
        _hv.IncRef(h)
        _hv.IncRef(h)
        _hv.DecRef(h)
        _hv.DecRef(h)
        _hv.Slice_int64_len(h)
        print("end")
    """
    lines = fresh(code, env={"MIRVANTA_HV_TRACE": "1"}).splitlines()
    assert len(lines) == 6, lines
    assert lines[0].startswith("_hv register Slice_int64 ") and lines[0].endswith(" -> 1")
    assert lines[1:] == ["_hv IncRef 1 count 1", "_hv IncRef 1 count 2",
                         "_hv DecRef 1 count 1", "_hv DecRef 1 dropped", "end"]
    assert fresh(code, env={"MIRVANTA_HV_TRACE": ""}).splitlines() == ["end"]
    assert fresh(code).splitlines() == ["end"]
