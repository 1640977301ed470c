"""Memory keys from Python: the key constructors and prefix builders, the Key
entries, and the process-wide prefix and size settings they read.

Expected bytes are built here from xxhash and struct, not from the module.
Tests that change a setting restore every setting afterwards (the
`settings` fixture), since the settings are process-wide.
"""
import contextlib
import threading

import pytest

import _hv
from hvhelp import be, octets, xxh

DEAD = 10**12  # a handle never issued
EMPTY_HASH = 0xef46db3751d8e999  # XXH64 of no bytes

PREFIXES = ["internal_usage", "item_memory", "jump_memory", "semantic_edge",
            "semantic_index_entry", "semantic_node", "semantic_update"]
SIZES = ["internal_usage", "semantic_edge", "semantic_node", "semantic_update"]


def read_bytes(seq):
    return bytes(_hv.Slice_byte_elem(seq, i) for i in range(_hv.Slice_byte_len(seq)))


def prefix_of(kind):
    return read_bytes(getattr(_hv, f"memory_{kind}_key_prefix")())


def set_prefix(kind, data):
    getattr(_hv, f"memory_set_{kind}_key_prefix")(-1 if data is None else octets(data))


@contextlib.contextmanager
def saved_settings():
    """Puts every prefix, size and prototype back as it was."""
    prefixes = {k: prefix_of(k) for k in PREFIXES}
    sizes = {k: getattr(_hv, f"memory_{k}_key_size")() for k in SIZES}
    # The prototypes' numbers; a test that replaces a prototype's functions
    # puts them back itself.
    protos = []
    for name in ("index_entry_prototype16", "index_entry_prototype16_debug"):
        live = getattr(_hv, "memory_" + name)()
        protos.append((live, _hv.memory_IndexEntryPrototype_TargetTotalBitOffset_Get(live),
                       _hv.memory_IndexEntryPrototype_Stride_Get(live)))
    try:
        yield
    finally:
        for k, v in prefixes.items():
            set_prefix(k, v)
        for k, v in sizes.items():
            getattr(_hv, f"memory_set_{k}_key_size")(v)
        for live, offset, stride in protos:
            _hv.memory_IndexEntryPrototype_TargetTotalBitOffset_Set(live, offset)
            _hv.memory_IndexEntryPrototype_Stride_Set(live, stride)


@pytest.fixture
def settings():
    with saved_settings():
        yield


def race(write, read, readers=3):
    """Runs write(stop) on one thread until the `readers` threads running
    read() have ended; gives what the readers raised."""
    stop = threading.Event()
    errors = []

    def guarded():
        try:
            read()
        except Exception as e:  # noqa: BLE001 - handed back to the test
            errors.append(e)

    writer = threading.Thread(target=write, args=(stop,))
    others = [threading.Thread(target=guarded) for _ in range(readers)]
    writer.start()
    for t in others:
        t.start()
    for t in others:
        t.join()
    stop.set()
    writer.join()
    return errors


def marshal(key):
    return read_bytes(_hv.memory_Key_Marshal(key))


# Key bytes, sizes and texts, one row per kind.
KINDS = [
    # constructor, arguments, expected marshalled bytes, expected text
    ("NewSemanticNodeKey", (255,), b"sn" + be(255), "sn(0x00000000000000ff)"),
    ("NewItemMemoryKey", (1, 2), b"im" + be(1) + be(2),
     "im(0x0000000000000001, 0x0000000000000002)"),
    ("NewSemanticIndexEntryKey", (7, 4294967295), b"si" + be(7) + be(4294967295),
     "si(0x0000000000000007, 0x00000000ffffffff)"),
    ("NewInternalUsageKey", ("BOOTSTRAP", "L"), b"IN" + be(xxh("BOOTSTRAP")) + be(xxh("L")),
     f"IN(0x{xxh('BOOTSTRAP'):016x}, 0x{xxh('L'):016x})"),
    ("NewSemanticEdgeKey", (1, 2, 3), b"se" + be(1) + be(2) + be(3),
     "se(0x0000000000000001, 0x0000000000000002, 0x0000000000000003)"),
    ("NewJumpMemoryKey", (9, "", "", 4), b"jm" + be(9) + be(EMPTY_HASH) + be(EMPTY_HASH) + be(4),
     f"jm(0x0000000000000009, 0x{EMPTY_HASH:016x}, 0x{EMPTY_HASH:016x}, 0x0000000000000004)"),
    ("NewSemanticUpdateKey", (1, 2, 3, 2**64 - 1), b"su" + be(1) + be(2) + be(3) + be(2**64 - 1),
     "su(0x0000000000000001, 0x0000000000000002, 0x0000000000000003, 0xffffffffffffffff)"),
]
TESTS = ["IsSemanticNodeKey", "IsItemMemoryKey", "IsSemanticIndexKey", "IsInternalUsageKey",
         "IsSemanticEdgeKey", "IsJumpMemoryKey", "IsSemanticUpdateKey"]


@pytest.mark.parametrize("row", range(len(KINDS)))
def test_each_kind_marshals_sizes_prints_and_tests_as_its_own(row):
    ctor, args, want, text = KINDS[row]
    key = getattr(_hv, "memory_" + ctor)(*args)
    assert marshal(key) == want
    assert _hv.memory_Key_Size(key) == len(want)
    assert _hv.memory_Key_String(key) == text
    assert [getattr(_hv, "memory_Key_" + t)(key) for t in TESTS] == [i == row for i in range(7)]
    slots = [getattr(_hv, f"memory_Key_Slot{i}")(key) for i in range(4)]
    body = want[2:]
    used = [int.from_bytes(body[i:i + 8], "big") for i in range(0, len(body), 8)]
    assert slots == used + [0] * (4 - len(used))
    # The marshalled form reads back into an equal key.
    back = _hv.memory_Key_CTor()
    assert _hv.memory_Key_Unmarshal(back, octets(want)) == ""
    assert _hv.memory_Key_Equal(back, key)


def test_a_zero_key_has_no_kind():
    key = _hv.memory_Key_CTor()
    assert [getattr(_hv, f"memory_Key_Slot{i}")(key) for i in range(4)] == [0] * 4
    assert not any(getattr(_hv, "memory_Key_" + t)(key) for t in TESTS)
    assert _hv.memory_Key_Equal(key, _hv.memory_Key_CTor())
    for op in ("Size", "Marshal", "String"):
        with pytest.raises(RuntimeError, match=r"^unknown branch: FailedPrecondition$"):
            getattr(_hv, "memory_Key_" + op)(key)
    with pytest.raises(RuntimeError, match="unknown branch"):
        _hv.memory_Key_MarshalTo(key, octets(bytes(40)))
    with pytest.raises(RuntimeError, match="unknown branch"):
        _hv.memory_SingleKey(key)


def test_receivers_that_are_not_live_give_zero_results():
    for h in (-1, 0, DEAD):
        assert _hv.memory_Key_Slot0(h) == 0
        assert _hv.memory_Key_Marshal(h) == -1
        assert _hv.memory_Key_MarshalTo(h, octets(bytes(40))) == ""
        assert _hv.memory_Key_Unmarshal(h, octets(b"sn" + be(1))) == ""
        assert _hv.memory_Key_String(h) == ""
        assert _hv.memory_Key_Equal(h, _hv.memory_Key_CTor()) is False
        assert _hv.memory_Key_IsItemMemoryKey(h) is False
    with pytest.raises(ValueError, match="other"):
        _hv.memory_Key_Equal(_hv.memory_Key_CTor(), -1)
    with pytest.raises(TypeError, match="_handle"):
        _hv.memory_Key_Size(_hv.Slice_byte_CTor())


def test_unmarshal_writes_in_place_and_keeps_unused_slots():
    key = _hv.memory_NewItemMemoryKey(4, 5)
    assert _hv.memory_Key_Unmarshal(key, octets(b"sn" + be(9))) == ""
    assert (_hv.memory_Key_Slot0(key), _hv.memory_Key_Slot1(key)) == (9, 5)
    assert not _hv.memory_Key_Equal(key, _hv.memory_NewSemanticNodeKey(9))
    # Bytes after the kind's size are ignored.
    assert _hv.memory_Key_Unmarshal(key, octets(b"sn" + be(3) + b"tail")) == ""
    assert _hv.memory_Key_Slot0(key) == 3


@pytest.mark.parametrize("data,text", [
    (b"", r"^key of 0 byte\(s\) has no prefix: FailedPrecondition$"),
    (b"i", r"^key of 1 byte\(s\) has no prefix"),
    (b"zz" + be(1) + be(2), r"^unknown key with prefix \(z,z\): FailedPrecondition$"),
    (b"\xe9m" + be(1), r"^unknown key with prefix \(\u00e9,m\)"),
    (b"im" + be(1), r"^key of 10 bytes, its kind needs 18: FailedPrecondition$"),
])
def test_unmarshal_refuses_bad_input_with_the_key_texts(data, text):
    key = _hv.memory_NewSemanticNodeKey(1)
    with pytest.raises(RuntimeError, match=text):
        _hv.memory_Key_Unmarshal(key, octets(data))


def test_marshal_to_fills_the_front_and_keeps_the_length():
    key = _hv.memory_NewSemanticNodeKey(0x0102)
    seq = octets(b"\xaa" * 12)
    assert _hv.memory_Key_MarshalTo(key, seq) == ""
    assert read_bytes(seq) == b"sn" + be(0x0102) + b"\xaa\xaa"
    with pytest.raises(IndexError, match="buffer of 9 bytes for a key of 10"):
        _hv.memory_Key_MarshalTo(key, octets(bytes(9)))
    with pytest.raises(IndexError):
        _hv.memory_Key_MarshalTo(key, -1)


def test_prefix_builders_lead_the_keys_of_their_kind():
    ns, tok = "people", "ada"
    rows = [
        (_hv.memory_ItemMemoryPrefixWithDomain(7), b"im" + be(7)),
        (_hv.memory_JumpMemoryPrefixWithDomain(7), b"jm" + be(7)),
        (_hv.memory_JumpMemoryPrefixWithDomainNamespace(7, ns), b"jm" + be(7) + be(xxh(ns))),
        (_hv.memory_JumpMemoryPrefixWithRef(7, ns, tok),
         b"jm" + be(7) + be(xxh(ns)) + be(xxh(tok))),
        (_hv.memory_PrefixWithOneSlot(105, 109, 7), b"im" + be(7)),
        (_hv.memory_PrefixWithTwoSlots(0, 255, 1, 2), b"\x00\xff" + be(1) + be(2)),
        (_hv.memory_PrefixWithThreeSlots(1, 2, 3, 4, 5), b"\x01\x02" + be(3) + be(4) + be(5)),
    ]
    for seq, want in rows:
        assert read_bytes(seq) == want
    assert marshal(_hv.memory_NewJumpMemoryKey(7, ns, tok, 1)).startswith(rows[3][1])
    with pytest.raises(ValueError, match="^Out of range$"):
        _hv.memory_PrefixWithOneSlot(256, 109, 7)


def test_setting_getters_alias_the_live_prefix(settings):
    old = _hv.memory_NewItemMemoryKey(1, 2)
    h1, h2 = _hv.memory_item_memory_key_prefix(), _hv.memory_item_memory_key_prefix()
    assert h1 != h2 and read_bytes(h1) == b"im"
    _hv.Slice_byte_set(h1, 0, ord("q"))
    assert read_bytes(h2) == b"qm"
    assert marshal(_hv.memory_NewItemMemoryKey(1, 2))[:2] == b"qm"
    assert not _hv.memory_Key_IsItemMemoryKey(old)
    with pytest.raises(RuntimeError, match="unknown branch"):
        _hv.memory_Key_String(old)


def test_prefix_setters_take_over_the_sequence(settings):
    seq = octets(b"ab")
    _hv.memory_set_item_memory_key_prefix(seq)
    _hv.Slice_byte_set(seq, 1, ord("c"))
    assert prefix_of("item_memory") == b"ac"
    _hv.Slice_byte_append(seq, ord("d"))  # the setting keeps its own length
    assert prefix_of("item_memory") == b"ac"
    _hv.memory_set_item_memory_key_prefix(-1)
    assert prefix_of("item_memory") == b""


def test_a_prefix_byte_above_0x7f_prints_as_its_code_point(settings):
    _hv.Slice_byte_set(_hv.memory_item_memory_key_prefix(), 0, 0xE9)
    key = _hv.memory_NewItemMemoryKey(1, 2)
    assert marshal(key)[:2] == b"\xe9m"
    assert _hv.memory_Key_String(key) == "\u00e9m(0x0000000000000001, 0x0000000000000002)"


def test_a_duplicated_prefix_resolves_by_kind_order(settings):
    # Item memory now shares the node prefix: node comes first in the order.
    set_prefix("item_memory", b"sn")
    key = _hv.memory_NewItemMemoryKey(1, 2)
    assert _hv.memory_Key_IsItemMemoryKey(key) and _hv.memory_Key_IsSemanticNodeKey(key)
    assert _hv.memory_Key_Size(key) == 10
    assert _hv.memory_Key_String(key) == "sn(0x0000000000000001)"
    # The kinds after the item kind still resolve past it.
    assert _hv.memory_Key_Size(_hv.memory_NewSemanticEdgeKey(1, 2, 3)) == 26


@pytest.mark.parametrize("short", [b"", b"i"])
def test_a_prefix_setting_shorter_than_two_bytes_is_refused_at_use(settings, short):
    set_prefix("item_memory", short)
    want = rf"^ItemMemoryKeyPrefix holds {len(short)} byte\(s\); a key prefix needs 2$"
    for call in (lambda: _hv.memory_NewItemMemoryKey(1, 2),
                 lambda: _hv.memory_ItemMemoryPrefixWithDomain(1),
                 lambda: _hv.memory_Key_Unmarshal(_hv.memory_Key_CTor(), octets(b"im" + be(1) + be(2)))):
        with pytest.raises(ValueError, match=want):
            call()
    # The node kind comes before the item kind and resolves without it.
    assert _hv.memory_Key_Size(_hv.memory_NewSemanticNodeKey(1)) == 10
    edge = _hv.memory_NewSemanticEdgeKey(1, 2, 3)
    if short == b"":
        # Every later kind consults the empty item setting on the way.
        with pytest.raises(ValueError, match="ItemMemoryKeyPrefix"):
            _hv.memory_Key_Size(edge)
        with pytest.raises(ValueError, match="ItemMemoryKeyPrefix"):
            _hv.memory_Key_IsItemMemoryKey(edge)
    else:
        # A one-byte setting is read only when its byte matches.
        assert _hv.memory_Key_Size(edge) == 26
        assert not _hv.memory_Key_IsItemMemoryKey(edge)


def test_size_settings_are_numbers_read_by_nothing_else(settings):
    assert [getattr(_hv, f"memory_{k}_key_size")() for k in SIZES] == [18, 26, 10, 34]
    _hv.memory_set_semantic_edge_key_size(5)
    assert _hv.memory_semantic_edge_key_size() == 5
    assert _hv.memory_Key_Size(_hv.memory_NewSemanticEdgeKey(1, 2, 3)) == 26


def test_prefix_changes_under_running_key_calls_read_one_value_whole(settings):
    # One thread flips the item prefix (by take-over and by element writes
    # through the aliasing handle) while others build and marshal keys
    # without the interpreter lock: each key has one of the two prefixes,
    # and a key built under one and marshalled under the other has no kind.
    alias = _hv.memory_item_memory_key_prefix()
    seen = set()

    def flip(stop):
        i = 0
        while not stop.is_set():
            if i % 2:
                _hv.memory_set_item_memory_key_prefix(octets(b"im"))
            else:
                _hv.Slice_byte_set(alias, 0, ord("x"))
                alias_now = _hv.memory_item_memory_key_prefix()
                _hv.Slice_byte_set(alias_now, 0, ord("i"))
            i += 1

    def use():
        for _ in range(2000):
            key = _hv.memory_NewItemMemoryKey(1, 2)
            try:
                got = marshal(key)
            except RuntimeError as e:
                assert str(e) == "unknown branch: FailedPrecondition"
                continue
            seen.add(got[:2])
            assert len(got) == 18
            read_bytes(_hv.memory_ItemMemoryPrefixWithDomain(3))

    assert race(flip, use) == []
    assert seen <= {b"im", b"xm"}
