"""The sequences of the memory surface: chunks, references, picker messages
and pickers, and the engine-typed ones beside the store's entries."""
import json

import pytest

import _hv

DEAD = 10**12  # never issued


def octets(data):
    s = _hv.Slice_byte_CTor()
    for b in data:
        _hv.Slice_byte_append(s, b)
    return s


def read_bytes(seq):
    return bytes(_hv.Slice_byte_elem(seq, i) for i in range(_hv.Slice_byte_len(seq)))


def test_a_reference_element_sees_a_later_decode_into_its_message():
    refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
    r = _hv.hv_ChunkRef("d", "n", "t")
    _hv.Slice_Ptr_api_ChunkReference_append(refs, r)
    _hv.hv_Unmarshal(_hv.hv_Marshal(_hv.hv_ChunkRef("d2", "n2", "t2")), r)
    got = _hv.Slice_Ptr_api_ChunkReference_elem(refs, 0)
    assert json.loads(_hv.hv_MarshalJSON(got))["domain"] == "d2"


@pytest.mark.parametrize("word,wrong_message", [
    ("Ptr_api_Chunk", "ChunkReference"),
    ("Ptr_api_ChunkReference", "MemoryOpt"),
    ("Ptr_api_CodePickerProto", "ChunkReference"),
    ("memory_CodePicker", "ChunkReference"),
    ("Ptr_pb_KV", "ChunkReference"),
])
def test_object_elements_take_none_and_refuse_other_kinds(word, wrong_message):
    f = lambda op: getattr(_hv, f"Slice_{word}_{op}")  # noqa: E731
    s = f("CTor")()
    for nothing in (-1, 0, DEAD):
        f("append")(s, nothing)
    assert f("len")(s) == 3
    assert f("elem")(s, 2) == -1
    with pytest.raises(TypeError):
        f("append")(s, _hv.hv_NewMessage(wrong_message))
    with pytest.raises(TypeError):
        f("set")(s, 0, _hv.Slice_int64_CTor())
    with pytest.raises(IndexError):
        f("elem")(s, 3)
    assert f("len")(s) == 3


@pytest.mark.parametrize("word", ["s1_badger_LevelInfo", "s1_badger_TableInfo"])
def test_summary_sequences_stay_empty(word):
    f = lambda op: getattr(_hv, f"Slice_{word}_{op}")  # noqa: E731
    s = f("CTor")()
    assert f("len")(s) == 0
    for value in (-1, DEAD, _hv.hv_NewMessage("MemoryOpt"), s):
        with pytest.raises((TypeError, ValueError)):
            f("append")(s, value)
        with pytest.raises((TypeError, ValueError, IndexError)):
            f("set")(s, 0, value)
    with pytest.raises(IndexError):
        f("elem")(s, 0)
    assert f("len")(f("subslice")(s, 0, 0)) == 0
    for st, ed in ((0, 1), (1, 1), (-1, 0)):
        with pytest.raises(IndexError):
            f("subslice")(s, st, ed)
    assert f("len")(s) == 0


def test_byte_sequence_elements_view_the_bytes_they_were_copied_from():
    outer = _hv.Slice_Slice_byte_CTor()
    inner = octets([1, 2, 3])
    _hv.Slice_Slice_byte_append(outer, inner)
    e = _hv.Slice_Slice_byte_elem(outer, 0)
    assert e != _hv.Slice_Slice_byte_elem(outer, 0), "a new handle on every read"
    assert _hv.Slice_byte_len(e) == 3
    _hv.Slice_byte_set(e, 0, 9)
    assert read_bytes(inner) == bytes([9, 2, 3])
    # An append through the element's handle changes the element's own
    # header, not the sequence it was copied from.
    _hv.Slice_byte_append(e, 4)
    assert read_bytes(_hv.Slice_Slice_byte_elem(outer, 0)) == bytes([9, 2, 3, 4])
    assert read_bytes(inner) == bytes([9, 2, 3])
    # The uint8 word names the same element type.
    u = _hv.Slice_uint8_CTor()
    _hv.Slice_uint8_append(u, 200)
    _hv.Slice_Slice_byte_set(outer, 0, u)
    assert read_bytes(e) == bytes([200])


def test_byte_sequence_elements_of_nothing_read_empty():
    outer = _hv.Slice_Slice_byte_CTor()
    _hv.Slice_Slice_byte_append(outer, -1)
    e = _hv.Slice_Slice_byte_elem(outer, 0)
    assert _hv.Slice_byte_len(e) == 0
    _hv.Slice_byte_append(e, 5)
    assert read_bytes(_hv.Slice_Slice_byte_elem(outer, 0)) == bytes([5])
    # A place past the length, exposed by a sub-sequence, was never written.
    _hv.Slice_Slice_byte_append(outer, -1)
    wide = _hv.Slice_Slice_byte_subslice(_hv.Slice_Slice_byte_subslice(outer, 0, 1), 0, 2)
    assert _hv.Slice_byte_len(_hv.Slice_Slice_byte_elem(wide, 1)) == 0
    for wrong in (_hv.Slice_int64_CTor(), _hv.hv_NewMessage("MemoryOpt")):
        with pytest.raises(TypeError):
            _hv.Slice_Slice_byte_append(outer, wrong)
        with pytest.raises(TypeError):
            _hv.Slice_Slice_byte_set(outer, 0, wrong)
    assert _hv.Slice_Slice_byte_len(outer) == 2


def test_any_value_elements_read_back_as_their_text():
    s = _hv.Slice_interface__CTor()
    _hv.Slice_interface__append(s, "abc")
    _hv.Slice_interface__append(s, "")
    assert [_hv.Slice_interface__elem(s, i) for i in range(2)] == ["abc", ""]
    _hv.Slice_interface__set(s, 1, "d\u00e9f")
    assert _hv.Slice_interface__elem(s, 1) == "d\u00e9f"
    # The first append made room for four: the places behind the length
    # were never written and hold no value.
    wide = _hv.Slice_interface__subslice(s, 0, 4)
    assert [_hv.Slice_interface__elem(wide, i) for i in (2, 3)] == ["", ""]
    with pytest.raises(IndexError):
        _hv.Slice_interface__elem(s, 2)
