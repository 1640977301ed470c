"""Sequences whose elements refer to objects, as far as Python alone reaches
them (the vectors themselves come from the algebra's entries)."""
import pytest

import _hv

WORDS = ["Ptr_api_HyperBinaryProto", "hv_HyperBinary", "hv_ProtoLoaderOption",
         "hv_ProtoUnloaderOption"]


@pytest.mark.parametrize("word", WORDS)
def test_elements_that_hold_no_object(word):
    op = {o: getattr(_hv, f"Slice_{word}_{o}")
          for o in ("CTor", "len", "elem", "subslice", "set", "append")}
    h = op["CTor"]()
    op["append"](h, -1)
    op["append"](h, 0)
    op["append"](h, 1 << 50)  # never issued: stores none
    assert op["len"](h) == 3
    before = _hv.NumHandles()
    assert [op["elem"](h, i) for i in range(3)] == [-1, -1, -1]
    assert _hv.NumHandles() == before, "no object, no registration"
    sub = op["subslice"](h, 1, 3)
    op["set"](sub, 0, -1)
    with pytest.raises(IndexError):
        op["set"](sub, 2, -1)


@pytest.mark.parametrize("word", WORDS)
def test_values_of_another_kind_are_refused(word):
    h = getattr(_hv, f"Slice_{word}_CTor")()
    other = _hv.Slice_int64_CTor()
    with pytest.raises(TypeError, match=f"handle {other} names a Slice_int64"):
        getattr(_hv, f"Slice_{word}_append")(h, other)
    getattr(_hv, f"Slice_{word}_append")(h, -1)
    with pytest.raises(TypeError):
        getattr(_hv, f"Slice_{word}_set")(h, 0, h)
    assert getattr(_hv, f"Slice_{word}_len")(h) == 1
    with pytest.raises(TypeError):
        _hv.Slice_int64_len(h)


@pytest.mark.parametrize("word", ["hv_Replacement", "hv_Substitution"])
def test_record_sequences_take_only_live_records(word):
    op = {o: getattr(_hv, f"Slice_{word}_{o}")
          for o in ("CTor", "len", "elem", "subslice", "set", "append")}
    h = op["CTor"]()
    for dead in (-1, 0, 1 << 50):
        with pytest.raises(ValueError,
                           match=f"^value: handle {dead} names nothing; it must name a {word[3:]}$"):
            op["append"](h, dead)
    with pytest.raises(TypeError):
        op["append"](h, _hv.Slice_int64_CTor())
    assert op["len"](h) == 0
    with pytest.raises(IndexError):
        op["elem"](h, 0)
    assert op["len"](op["subslice"](h, 0, 0)) == 0
