"""The sequence family over its plain, text and error element types."""
import pytest

import _hv

# word: two distinct values of the element type, and its zero element.
ELEMENTS = {
    "bool": (True, True, False),
    "byte": (7, 255, 0),
    "error": ("e1", "e2", ""),
    "float32": (0.5, -2.25, 0.0),
    "float64": (0.1, -1e300, 0.0),
    "int": (-(1 << 63), (1 << 63) - 1, 0),
    "int16": (-32768, 32767, 0),
    "int32": (-(1 << 31), (1 << 31) - 1, 0),
    "int64": (-(1 << 63), (1 << 63) - 1, 0),
    "int8": (-128, 127, 0),
    "rune": (0x1F600, -1, 0),
    "string": ("a", "βγ", ""),
    "uint": ((1 << 64) - 1, 1, 0),
    "uint16": (65535, 1, 0),
    "uint32": ((1 << 32) - 1, 1, 0),
    "uint64": ((1 << 64) - 1, 1, 0),
    "uint8": (255, 1, 0),
}


class Seq:
    """The six entries of one element type."""

    def __init__(self, word):
        for op in ("CTor", "len", "elem", "subslice", "set", "append"):
            setattr(self, op, getattr(_hv, f"Slice_{word}_{op}"))

    def items(self, h):
        return [self.elem(h, i) for i in range(self.len(h))]


@pytest.mark.parametrize("word", sorted(ELEMENTS))
def test_every_family_shares_blocks(word):
    a, b, zero = ELEMENTS[word]
    s = Seq(word)
    h = s.CTor()
    assert s.len(h) == 0
    for v in (a, b, a, b):
        s.append(h, v)
    assert s.items(h) == [a, b, a, b]
    sub = s.subslice(h, 1, 3)
    assert s.items(sub) == [b, a]
    s.set(sub, 0, a)
    assert s.elem(h, 1) == a, "a set through the sub-sequence reaches the source"
    s.set(h, 2, b)
    assert s.elem(sub, 1) == b, "and the other way round"
    # Past the capacity the sub-sequence moves to a new block of its own.
    for _ in range(8):
        s.append(sub, zero)
    s.set(sub, 0, b)
    assert s.elem(h, 1) == a
    with pytest.raises(IndexError):
        s.elem(h, 4)
    with pytest.raises(IndexError):
        s.set(h, -1, a)


def test_new_sequence_is_empty():
    h = _hv.Slice_int64_CTor()
    assert _hv.Slice_int64_len(h) == 0
    with pytest.raises(IndexError):
        _hv.Slice_int64_elem(h, 0)
    sub = _hv.Slice_int64_subslice(h, 0, 0)
    assert sub != h and _hv.Slice_int64_len(sub) == 0
    with pytest.raises(IndexError):
        _hv.Slice_int64_subslice(h, 0, 1)


def test_handles_that_name_nothing_are_empty_sequences():
    never = 1 << 50
    for h in (-1, 0, never):
        assert _hv.Slice_int64_len(h) == 0
        with pytest.raises(IndexError):
            _hv.Slice_int64_elem(h, 0)
        with pytest.raises(IndexError):
            _hv.Slice_int64_set(h, 0, 1)
        with pytest.raises(IndexError):
            _hv.Slice_int64_subslice(h, 0, 1)
        sub = _hv.Slice_int64_subslice(h, 0, 0)
        assert sub > 0 and _hv.Slice_int64_len(sub) == 0
        with pytest.raises(ValueError,
                           match=f"^handle: handle {h} names nothing; it must name a Slice_int64$"):
            _hv.Slice_int64_append(h, 1)


def test_a_dropped_handle_names_nothing():
    h = _hv.Slice_int64_CTor()
    _hv.Slice_int64_append(h, 1)
    _hv.DecRef(h)
    assert _hv.Slice_int64_len(h) == 0
    with pytest.raises(ValueError):
        _hv.Slice_int64_append(h, 1)


def test_appends_read_back_through_every_holder():
    h = _hv.Slice_int64_CTor()
    other_holder = h
    for v in (1, 2, 3):
        _hv.Slice_int64_append(h, v)
    assert [_hv.Slice_int64_elem(other_holder, i) for i in range(3)] == [1, 2, 3]


def test_sub_sequence_appends_into_the_shared_block():
    h = _hv.Slice_string_CTor()
    for v in "abcd":  # capacity 4
        _hv.Slice_string_append(h, v)
    front = _hv.Slice_string_subslice(h, 0, 2)
    _hv.Slice_string_append(front, "z")
    assert _hv.Slice_string_len(h) == 4
    assert _hv.Slice_string_elem(h, 2) == "z"
    assert _hv.Slice_string_len(front) == 3


def test_sub_sequence_reaches_up_to_the_capacity():
    h = _hv.Slice_int64_CTor()
    for v in (1, 2, 3):  # length 3, capacity 4
        _hv.Slice_int64_append(h, v)
    whole = _hv.Slice_int64_subslice(h, 0, 4)
    assert _hv.Slice_int64_len(whole) == 4
    assert _hv.Slice_int64_elem(whole, 3) == 0, "the zero element"
    _hv.Slice_int64_set(whole, 3, 9)
    again = _hv.Slice_int64_subslice(h, 0, 4)
    assert _hv.Slice_int64_elem(again, 3) == 9, "the value last written there"
    with pytest.raises(IndexError):
        _hv.Slice_int64_subslice(h, 0, 5)
    for st, ed in ((-1, 2), (2, 1), (0, -1)):
        with pytest.raises(IndexError):
            _hv.Slice_int64_subslice(h, st, ed)
    tail = _hv.Slice_int64_subslice(h, 2, 2)
    assert _hv.Slice_int64_len(tail) == 0
    _hv.Slice_int64_append(tail, 7)  # capacity 2 is left: writes into the block
    assert _hv.Slice_int64_elem(h, 2) == 7


@pytest.mark.parametrize("maker,user", [
    ("uint8", "byte"), ("byte", "uint8"), ("rune", "int32"), ("int32", "rune"),
])
def test_one_element_type_under_two_words(maker, user):
    h = getattr(_hv, f"Slice_{maker}_CTor")()
    getattr(_hv, f"Slice_{user}_append")(h, 65)
    assert getattr(_hv, f"Slice_{user}_len")(h) == 1
    assert getattr(_hv, f"Slice_{maker}_elem")(h, 0) == 65
    sub = getattr(_hv, f"Slice_{user}_subslice")(h, 0, 1)
    assert getattr(_hv, f"Slice_{maker}_elem")(sub, 0) == 65


@pytest.mark.parametrize("maker,user", [
    ("int64", "int"), ("int", "int64"), ("uint", "uint64"), ("uint64", "uint"),
    ("int32", "int16"), ("string", "error"), ("byte", "int8"), ("float32", "float64"),
])
def test_other_element_types_are_refused(maker, user):
    h = getattr(_hv, f"Slice_{maker}_CTor")()
    getattr(_hv, f"Slice_{maker}_append")(h, 0 if maker != "string" else "")
    for op, args in (("len", ()), ("elem", (0,)), ("subslice", (0, 0)),
                     ("set", (0, 0 if user != "error" else "")),
                     ("append", (0 if user != "error" else "",))):
        with pytest.raises(TypeError, match=f"names a Slice_.*, not a Slice_"):
            getattr(_hv, f"Slice_{user}_{op}")(h, *args)
    assert getattr(_hv, f"Slice_{maker}_len")(h) == 1


def test_float32_rounds_to_single_precision():
    h = _hv.Slice_float32_CTor()
    _hv.Slice_float32_append(h, 0.0)
    _hv.Slice_float32_set(h, 0, 0.1)
    assert _hv.Slice_float32_elem(h, 0) == 0.10000000149011612


def test_error_elements():
    h = _hv.Slice_error_CTor()
    _hv.Slice_error_append(h, "")
    _hv.Slice_error_append(h, "disk full: Internal")
    whole = _hv.Slice_error_subslice(h, 0, 4)  # reaches places that hold no error
    assert [_hv.Slice_error_elem(whole, i) for i in range(4)] == ["", "disk full: Internal", "", ""]
    _hv.Slice_error_set(h, 0, "again")
    assert _hv.Slice_error_elem(h, 0) == "again"


def test_uint8_set_range():
    h = _hv.Slice_byte_CTor()
    _hv.Slice_byte_append(h, 0)
    _hv.Slice_uint8_set(h, 0, 255)
    assert _hv.Slice_byte_elem(h, 0) == 255


def test_long_runs_of_appends():
    h = _hv.Slice_int_CTor()
    for i in range(10000):
        _hv.Slice_int_append(h, i)
    assert _hv.Slice_int_len(h) == 10000
    assert _hv.Slice_int_elem(h, 9999) == 9999
