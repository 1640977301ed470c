"""The uniform set as a sequence of vectors: its six sequence entries, how
they share storage with subslices and with the sequence a set was made
from, how its other entries see the members it gained, and the set under
threads that append and read at once."""
import threading
import time

import pytest

import _hv
from hvhelp import M0, seeded, vectors

DEAD = 1 << 50  # a handle never issued
U = "hv_HyperBinaryUniformSet_"


def op(name):
    return getattr(_hv, U + name)


new, length, elem, subslice, put, append = (
    op(n) for n in ("CTor", "len", "elem", "subslice", "set", "append"))


def stable(h):
    return _hv.hv_HyperBinary_StableHash(h)


@pytest.fixture
def d():
    return _hv.hv_Domain_CTor()


@pytest.fixture
def abcd(d):
    return [seeded(d, M0, seed) for seed in (1, 2, 3, 4)]


def set_of(*members):
    s = new()
    for m in members:
        append(s, m)
    return s


def capacity(s):
    """The capacity as the bounds of subslice reveal it: the largest ed
    accepted from 0."""
    ed = length(s)
    while True:
        try:
            subslice(s, 0, ed + 1)
        except IndexError:
            return ed
        ed += 1


def test_a_new_set_is_empty_and_refuses_what_needs_a_member():
    s = new()
    assert s > 0 and new() != s
    assert length(s) == 0 and op("Count")(s) == 0
    assert op("String")(s) == "UniformSet{}"
    for entry in (op("Model"), op("Width"), op("Cardinality")):
        with pytest.raises(ValueError):
            entry(s)
    with pytest.raises(IndexError):
        elem(s, 0)
    sub = subslice(s, 0, 0)
    assert sub != s and length(sub) == 0 and op("Count")(sub) == 0


def test_members_read_back_as_the_same_objects(abcd):
    a, b, c, _ = abcd
    s = set_of(a, b, c)
    assert length(s) == 3
    assert [stable(elem(s, i)) for i in range(3)] == [stable(v) for v in (a, b, c)]
    before = _hv.NumHandles()
    first, second = elem(s, 0), elem(s, 0)
    assert first != second and first != a
    assert _hv.NumHandles() == before + 2, "a new handle on every read"
    # Independent handles to one object: dropping one leaves the other.
    _hv.IncRef(first)
    _hv.DecRef(first)
    assert stable(second) == stable(a)
    assert _hv.hv_Overlap(second, a) == 256


def test_arguments_by_keyword(abcd):
    a, b, _, _ = abcd
    s = new()
    append(handle=s, value=a)
    put(handle=s, idx=0, value=b)
    assert length(handle=s) == 1
    assert stable(elem(handle=s, idx=0)) == stable(b)
    assert length(subslice(handle=s, st=0, ed=1)) == 1


def test_empty_slots_read_as_minus_one_and_are_refused_where_read(abcd):
    a, b, _, _ = abcd
    s = set_of(a, -1)
    put(s, 0, DEAD)  # a value that is not live leaves an empty slot
    assert length(s) == 2
    before = _hv.NumHandles()
    assert [elem(s, 0), elem(s, 1)] == [-1, -1]
    assert _hv.NumHandles() == before
    assert op("Count")(s) == 2
    assert "item 00: <nil>" in op("String")(s)
    with pytest.raises(ValueError):
        op("InnerProd")(s, a)
    with pytest.raises(ValueError):
        op("Model")(s)
    put(s, 0, b)
    put(s, 1, b)
    assert op("InnerProd")(s, b) == 256.0


@pytest.mark.parametrize("dead", [-1, 0, DEAD])
def test_a_handle_that_is_not_live_counts_as_an_empty_set(dead, abcd):
    a = abcd[0]
    assert length(dead) == 0
    with pytest.raises(IndexError):
        elem(dead, 0)
    with pytest.raises(IndexError):
        put(dead, 0, a)
    with pytest.raises(IndexError):
        subslice(dead, 0, 1)
    empty = subslice(dead, 0, 0)
    assert empty > 0 and length(empty) == 0 and op("Count")(empty) == 0
    with pytest.raises(ValueError):
        append(dead, a)
    assert length(dead) == 0


def test_bounds_of_index_and_subslice(abcd):
    a, b, c, _ = abcd
    s = set_of(a, b, c)
    cap = capacity(s)
    assert cap >= 3
    for i in (3, -1, 1 << 30):
        with pytest.raises(IndexError):
            elem(s, i)
        with pytest.raises(IndexError):
            put(s, i, a)
    for st, ed in ((0, cap + 1), (2, 1), (-1, 2), (0, -1), (cap + 1, cap + 1)):
        with pytest.raises(IndexError):
            subslice(s, st, ed)
    # Past the length, up to the capacity: the places beyond hold nothing yet.
    wide = subslice(s, 0, cap)
    assert length(wide) == cap
    assert all(elem(wide, i) == -1 for i in range(3, cap))
    assert length(subslice(s, cap, cap)) == 0
    tail = subslice(s, 1, 3)
    assert length(tail) == 2 and capacity(tail) == cap - 1
    assert op("Count")(tail) == 2, "a subslice is a uniform set"
    assert length(s) == 3, "refused calls change nothing"


def test_set_is_seen_through_every_header_over_the_place(abcd, d):
    a, b, c, x = abcd
    s = set_of(a, b, c)
    tail = subslice(s, 1, 3)
    assert stable(elem(tail, 0)) == stable(b)
    put(tail, 0, x)
    assert stable(elem(s, 1)) == stable(x)
    y = seeded(d, M0, 9)
    put(s, 2, y)
    assert stable(elem(tail, 1)) == stable(y)
    assert op("InnerProd")(tail, y) == (256 + _hv.hv_Overlap(x, y)) / 2


def test_append_writes_in_place_until_it_outgrows_the_block(abcd, d):
    a, b, c, x = abcd
    s = set_of(a, b, c, x)
    while length(s) < capacity(s):
        append(s, a)
    n = length(s)
    # Room left in the block: the append writes the place after the
    # subslice's end, which the source covers; the source keeps its length.
    head = subslice(s, 0, 2)
    z = seeded(d, M0, 10)
    append(head, z)
    assert length(head) == 3 and length(s) == n
    assert stable(elem(s, 2)) == stable(z)
    # No room: only the appending header moves to a new block.
    whole = subslice(s, 0, n)
    append(whole, z)
    assert length(whole) == n + 1 and length(s) == n
    put(whole, 0, z)
    assert stable(elem(s, 0)) == stable(a)
    put(s, 1, z)
    assert stable(elem(whole, 1)) == stable(b)


def test_a_set_made_from_a_sequence_shares_its_places_not_its_length(abcd):
    a, b, c, x = abcd
    m = vectors(a, b)
    s = _hv.hv_NewUniformSet(m)
    _hv.Slice_hv_HyperBinary_set(m, 0, x)
    assert stable(elem(s, 0)) == stable(x)
    _hv.Slice_hv_HyperBinary_append(m, c)
    assert length(s) == 2 and op("Count")(s) == 2
    put(s, 1, c)  # and the other way round
    assert stable(_hv.Slice_hv_HyperBinary_elem(m, 1)) == stable(c)
    append(s, a)
    assert length(s) == 3 and _hv.Slice_hv_HyperBinary_len(m) == 3


def test_set_and_sequence_handles_are_not_taken_for_each_other(abcd):
    a = abcd[0]
    s, m = set_of(a), vectors(a)
    cases = [
        (length, (m,)), (elem, (m, 0)), (subslice, (m, 0, 0)), (put, (m, 0, a)),
        (append, (m, a)), (append, (s, s)), (append, (s, m)), (put, (s, 0, m)),
        (_hv.Slice_hv_HyperBinary_len, (s,)), (_hv.Slice_hv_HyperBinary_elem, (s, 0)),
        (_hv.Slice_hv_HyperBinary_subslice, (s, 0, 0)),
        (_hv.Slice_hv_HyperBinary_set, (s, 0, a)),
        (_hv.Slice_hv_HyperBinary_append, (s, a)),
        (_hv.Slice_hv_HyperBinary_append, (m, s)),
        (op("Count"), (m,)), (op("String"), (m,)), (_hv.hv_NewUniformSet, (s,)),
        (length, (a,)),
    ]
    for entry, args in cases:
        with pytest.raises(TypeError):
            entry(*args)
    assert (length(s), _hv.Slice_hv_HyperBinary_len(m)) == (1, 1)


def test_the_other_entries_see_appended_members(abcd):
    a, b, _, _ = abcd
    s = new()
    with pytest.raises(ValueError):
        op("Model")(s)
    append(s, a)
    append(s, b)
    assert op("Count")(s) == 2 and _hv.hv_HyperBinarySet_Count(s) == 2
    assert (op("Model")(s), op("Width")(s), op("Cardinality")(s)) == (M0, 65536, 256)
    assert op("InnerProd")(s, a) == (256 + _hv.hv_Overlap(a, b)) / 2
    text = op("String")(s)
    assert text.startswith("UniformSet{  item 00: ") and "\n  item 01: " in text
    clone = op("Clone")(s)
    assert _hv.hv_HyperBinarySet_Count(clone) == 2
    assert op("ProtoLoad")(s, -1) > 0
    assert _hv.hv_FrameInnerProduct(s, s) == pytest.approx(
        ((256 + _hv.hv_Overlap(a, b)) / 2 - 1) / 255)


def test_threads_appending_and_reading_one_set(d):
    # Every member is one vector, so every whole read of the set gives an
    # InnerProd of exactly 256; counts seen by one reader never go down.
    v = seeded(d, M0, 7)
    s = set_of(v)
    appenders, per_thread, readers = 2, 1500, 4
    stop = threading.Event()
    errors = []

    def append_many():
        try:
            for i in range(per_thread):
                append(s, v)
                if i % 4 == 0:
                    time.sleep(0)  # let the readers in between appends
                if i % 50 == 0:
                    put(s, 0, v)
                    length(subslice(s, 0, length(s)))
        except Exception as e:  # reported below
            errors.append(e)

    def read_until_stopped():
        try:
            seen = 0
            rounds = 0
            while not stop.is_set() or rounds < 3:
                rounds += 1
                n = op("Count")(s)
                assert n >= seen
                seen = n
                assert op("InnerProd")(s, v) == 256.0
                assert op("Model")(s) == M0
                assert _hv.hv_HyperBinarySet_Count(op("Clone")(s)) >= n
                if rounds % 20 == 0:
                    assert op("String")(s).count("\n") >= n
                    assert op("ProtoLoad")(s, -1) > 0
        except Exception as e:  # reported below
            errors.append(e)

    read = [threading.Thread(target=read_until_stopped) for _ in range(readers)]
    write = [threading.Thread(target=append_many) for _ in range(appenders)]
    for t in read + write:
        t.start()
    for t in write:
        t.join()
    stop.set()
    for t in read:
        t.join()
    assert errors == []
    assert length(s) == op("Count")(s) == 1 + appenders * per_thread
