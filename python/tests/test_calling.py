"""Calling conventions shared by every entry: keywords, flags, codes, ranges."""
import os

import pytest

import _hv


def test_keywords_and_positions_alike():
    h = _hv.Slice_int64_CTor()
    _hv.Slice_int64_append(h, 1)
    _hv.Slice_int64_append(handle=h, value=2)
    _hv.Slice_int64_append(h, value=3)
    _hv.Slice_int64_set(idx=0, value=10, handle=h)
    assert [_hv.Slice_int64_elem(h, idx=i) for i in range(3)] == [10, 2, 3]
    sub = _hv.Slice_int64_subslice(ed=3, st=1, handle=h)
    assert _hv.Slice_int64_len(handle=sub) == 2


@pytest.mark.parametrize("entry", [
    _hv.ModuleInit, _hv.NumHandles, _hv.Slice_int64_CTor, _hv.Slice_bool_CTor,
])
def test_entries_without_arguments_refuse_arguments(entry):
    with pytest.raises(TypeError):
        entry(1)
    with pytest.raises(TypeError):
        entry(handle=1)


@pytest.mark.parametrize("call", [
    lambda: _hv.Slice_int64_len(),                      # missing
    lambda: _hv.Slice_int64_len(1, 2),                  # surplus
    lambda: _hv.Slice_int64_len("1"),                   # wrong Python type
    lambda: _hv.Slice_int64_len(hand=1),                # unknown keyword
    lambda: _hv.Slice_int64_elem(1, idx=1.5),           # a float for a C int
    lambda: _hv.Slice_string_append(1, 5),              # a number for a text
])
def test_parse_failures_are_the_interpreters_own(call):
    before = _hv.NumHandles()
    with pytest.raises(TypeError):
        call()
    assert _hv.NumHandles() == before


@pytest.mark.parametrize("call", [
    lambda: _hv.Slice_int64_len(1 << 63),       # outside "L"
    lambda: _hv.Slice_int64_elem(1, 1 << 31),   # outside "i"
])
def test_numbers_outside_their_code_overflow(call):
    with pytest.raises(OverflowError):
        call()


def test_unsigned_codes_take_any_integer_modulo_their_width():
    h = _hv.Slice_uint64_CTor()
    _hv.Slice_uint64_append(h, -1)
    _hv.Slice_uint64_append(h, (1 << 64) + 5)
    assert [_hv.Slice_uint64_elem(h, i) for i in range(2)] == [(1 << 64) - 1, 5]
    h = _hv.Slice_uint32_CTor()
    _hv.Slice_uint32_append(h, -1)
    assert _hv.Slice_uint32_elem(h, 0) == (1 << 32) - 1


# The 8- and 16-bit types: the largest and the smallest value pass; one
# more, or one less, raises ValueError "Out of range" before anything is
# called or stored (a value below the minimum is never wrapped).
@pytest.mark.parametrize("word,bottom,top", [
    ("int8", -128, 127),
    ("int16", -32768, 32767),
    ("byte", 0, 255),
    ("uint8", 0, 255),
    ("uint16", 0, 65535),
])
def test_small_types_range_test(word, bottom, top):
    ctor = getattr(_hv, f"Slice_{word}_CTor")
    append = getattr(_hv, f"Slice_{word}_append")
    set_ = getattr(_hv, f"Slice_{word}_set")
    elem = getattr(_hv, f"Slice_{word}_elem")
    length = getattr(_hv, f"Slice_{word}_len")
    h = ctor()
    append(h, top)
    append(h, bottom)
    for bad in (top + 1, bottom - 1, bottom - 1000):
        with pytest.raises(ValueError, match="^Out of range$"):
            append(h, bad)
        with pytest.raises(ValueError, match="^Out of range$"):
            set_(h, 0, bad)
    assert length(h) == 2 and [elem(h, 0), elem(h, 1)] == [top, bottom]


def test_range_test_comes_before_the_handle():
    # 256 is refused as out of range even for a handle that names nothing.
    with pytest.raises(ValueError, match="^Out of range$"):
        _hv.Slice_uint8_set(-1, 0, 256)
    with pytest.raises(ValueError, match="^Out of range$"):
        _hv.Slice_uint16_set(0, 0, 65536)


def test_truth_values_of_any_object():
    h = _hv.Slice_bool_CTor()
    for value in ([1], [], "x", "", 0, 2, None, object()):
        _hv.Slice_bool_append(h, value)
    assert [_hv.Slice_bool_elem(h, i) for i in range(8)] == [
        True, False, True, False, False, True, False, True]
    assert _hv.Slice_bool_elem(h, 0) is True


def test_a_failing_truth_test_stores_nothing():
    class Broken:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    h = _hv.Slice_bool_CTor()
    _hv.Slice_bool_append(h, False)
    with pytest.raises(ZeroDivisionError):
        _hv.Slice_bool_append(h, Broken())
    with pytest.raises(ZeroDivisionError):
        _hv.Slice_bool_set(h, 0, Broken())
    assert _hv.Slice_bool_len(h) == 1 and _hv.Slice_bool_elem(h, 0) is False


def test_texts_are_copied_in_and_out():
    h = _hv.Slice_string_CTor()
    word = "ünïcødé " * 3
    _hv.Slice_string_append(h, word)
    assert _hv.Slice_string_elem(h, 0) == word
    with pytest.raises(ValueError):
        _hv.Slice_string_append(h, "nul\0inside")  # the "s" code refuses it


def _table_entries():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "method_table.txt")
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            _, name, flags, args = line.rstrip("\n").split("\t")
            yield name, int(flags), [a for a in args.split(",") if a]


def test_the_parsers_messages_name_the_entry():
    # Every entry is its own function to the parser, also where two entries
    # share an element type (Slice_byte and Slice_uint8).
    wrong = []
    for name, flags, args in _table_entries():
        if flags != 3:
            continue
        entry = getattr(_hv, name)
        try:
            entry(*([0] * (len(args) + 1)))
        except TypeError as e:
            if not str(e).startswith(f"{name}() takes at most {len(args)} argument"):
                wrong.append(str(e))
        try:
            entry()
        except TypeError as e:
            if not str(e).startswith(f"{name}() missing required argument '{args[0].split(':')[0]}'"):
                wrong.append(str(e))
    assert wrong == []
